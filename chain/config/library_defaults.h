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

namespace corvex::config {

struct LibraryDefault {
  std::string_view key;
  Value value;  // the chain node's default
  Value relay;  // the relay node's default; no value where its table lacks the key
};

// The table, in registration order.
std::span<const LibraryDefault> LibraryDefaults();

// Registers the current table (chain node).
void RegisterLibraryDefaults(Reader* reader = &Global());
// Registers the relay node's form of the table.
void RegisterRelayLibraryDefaults(Reader* reader = &Global());

}  // namespace corvex::config
