// The trie's error values and the text form of storage sizes.
//
// MissingNodeError: a node the trie needed is neither in memory nor in the node
// database. Its text is "missing trie node <64 hex digits> (path <two hex digits per
// nibble>)". As an Error it matches kErrMissingNode; the hash and path are in the text.
//
// Decoding errors (node_decode.h) carry a decode path: "<what> (decode path: a<-b<-c)",
// labels innermost first, and match kErrDecode as well as the error they wrap.
//
// Thread safety: immutable values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chain/common/hash.h"
#include "platform/error/error.h"

namespace corvex::trie {

extern const Error kErrMissingNode;  // kind of every MissingNodeError
extern const Error kErrDecode;       // kind of every decoding error with a decode path

struct MissingNodeError {
  common::Hash NodeHash;
  std::vector<uint8_t> Path;  // nibbles, from the root to where the node was wanted

  std::string Text() const;
  corvex::Error ToError() const;
};

// A byte count in the node database's reports.
struct StorageSize {
  double bytes = 0;

  // "%.2f mB" above 1,000,000 bytes (in millions), "%.2f kB" above 1,000 (in thousands),
  // else "%.2f B".
  std::string String() const;
  // The same without the blank: "1.50kB".
  std::string TerminalString() const;
};

}  // namespace corvex::trie
