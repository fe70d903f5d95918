/*
 * Defines the error kinds that trie failures are matched against and formats missing-node reports
 * and byte counts as text.
 */
#include "chain/store/trie/errors.h"

#include <fmt/format.h>

#include "platform/text/hex.h"

namespace corvex::trie {

const Error kErrMissingNode("missing trie node");
const Error kErrDecode("trie node decode error");

std::string MissingNodeError::Text() const {
  // Path has one nibble per byte, so the nibbles 1, 10 print as 010a.
  return fmt::format("missing trie node {:x} (path {})", NodeHash, text::HexEncode(Path));
}

corvex::Error MissingNodeError::ToError() const { return Error::OfKind(kErrMissingNode, Text()); }

std::string StorageSize::String() const {
  // The comparison is strict: exactly 1000000 bytes falls to the next branch and prints as 1000.00
  // kB.
  if (bytes > 1000000) return fmt::format("{:.2f} mB", bytes / 1000000);
  if (bytes > 1000) return fmt::format("{:.2f} kB", bytes / 1000);
  return fmt::format("{:.2f} B", bytes);
}

std::string StorageSize::TerminalString() const {
  if (bytes > 1000000) return fmt::format("{:.2f}mB", bytes / 1000000);
  if (bytes > 1000) return fmt::format("{:.2f}kB", bytes / 1000);
  return fmt::format("{:.2f}B", bytes);
}

}  // namespace corvex::trie
