// The chain library's configuration defaults.
//
// Every component of the chain library reads its settings by key from the layered
// reader; this table gives each key its built-in value. The chain node registers the
// current table, the relay node the older one that its release carries (44 keys: six
// missing, and consensus.minProposalWait where consensus.minBlockInterval now stands).
// A program registers its own defaults afterwards, and a later default for the same key
// replaces this one (the chain node's node.type 2, p2p.port 7001, rpc.port "17888").
//
// Programs call the Register function first thing in main, before any key is read.
// Thread safety: as Reader::SetDefault.
#pragma once

#include <span>
#include <string_view>

#include "platform/config/reader.h"

namespace corvex::chainconfig {

struct LibraryDefault {
  std::string_view key;
  config::Value value;  // the chain node's default
  config::Value relay;  // the relay node's default; no value where its table lacks the key
};

// The table, in registration order.
std::span<const LibraryDefault> LibraryDefaults();

// Registers the current table (chain node).
void RegisterLibraryDefaults(config::Reader* reader = &config::Global());
// Registers the relay node's form of the table.
void RegisterRelayLibraryDefaults(config::Reader* reader = &config::Global());

}  // namespace corvex::chainconfig
