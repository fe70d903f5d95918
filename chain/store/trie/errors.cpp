#include "chain/store/trie/errors.h"

#include <fmt/format.h>

namespace corvex::trie {

const Error kErrMissingNode("missing trie node");
const Error kErrDecode("trie node decode error");

std::string MissingNodeError::Text() const {
  std::string path;
  path.reserve(Path.size() * 2);
  for (uint8_t n : Path) path += fmt::format("{:02x}", n);
  return fmt::format("missing trie node {:x} (path {})", NodeHash, path);
}

corvex::Error MissingNodeError::ToError() const { return Error::OfKind(kErrMissingNode, Text()); }

std::string StorageSize::String() const {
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
