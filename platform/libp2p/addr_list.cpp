/*
 * Turns a comma-joined text into multiaddrs and back; the split only cuts and leaves the checking
 * to the slice parser it ends in.
 */
#include "platform/libp2p/addr_list.h"

namespace corvex::libp2p {

Expected<std::vector<Multiaddr>> StringSliceToAddrs(const std::vector<std::string>& texts) {
  std::vector<Multiaddr> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto a = Multiaddr::Parse(t);
    if (!a) return Fail(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

Expected<std::vector<Multiaddr>> StringToAddrs(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    parts.emplace_back(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (comma == std::string_view::npos) break;
    // After a trailing comma start equals the text's size, which substr still allows, so the last
    // part comes out empty.
    start = comma + 1;
  }
  return StringSliceToAddrs(parts);
}

std::string AddrsToString(const std::vector<Multiaddr>& addrs) {
  std::string out;
  for (size_t i = 0; i < addrs.size(); i++) {
    if (i > 0) out += ',';
    out += addrs[i].ToString();
  }
  return out;
}

}  // namespace corvex::libp2p
