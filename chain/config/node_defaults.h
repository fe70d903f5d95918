// The chain node's configuration defaults.
//
// The node reads every setting by key from the one layered reader, where it uses it and
// not once at start: defaults registered here, overridden by the file "config", by the
// environment (the key in upper case with "." replaced by "_", no prefix: RPC_ENABLED)
// and by flags. Two tables are registered, the chain library's first
// (chain/config/library_defaults.h) and then the node's own, so that the node's value
// wins for every key both hold: node.type 2, p2p.port 7001, rpc.port "17888".
//
// Each default keeps its type; rpc.port is text, not a number. Keys without a default
// that the start command reads: data.path, key.path, p2p.bootstrapSeeds.
//
// The chain node's main calls RegisterNodeDefaults first thing, before the command line
// is parsed. Thread safety: as Reader::SetDefault.
#pragma once

#include <span>
#include <string_view>

#include "platform/config/reader.h"

namespace corvex::chainconfig {

struct NodeDefault {
  std::string_view key;
  config::Value value;
};

// The node's own table (36 keys), in registration order.
std::span<const NodeDefault> NodeDefaults();

// Registers the chain library's table, then the node's own.
void RegisterNodeDefaults(config::Reader* reader = &config::Global());

}  // namespace corvex::chainconfig
