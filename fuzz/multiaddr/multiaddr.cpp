// Multiaddr readers on outside input. The first byte picks the reader: even for the binary
// form, odd for the text form (which also goes through the address-list reader). Whatever is
// accepted must print a text that reads back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/libp2p/addr_list.h"
#include "platform/libp2p/multiaddr.h"

using corvex::libp2p::Multiaddr;

static void Check(const Multiaddr& m) {
  auto text = m.ToString();
  auto again = Multiaddr::Parse(text);
  if (!again || again->bytes() != m.bytes()) abort();
  auto from_bytes = Multiaddr::FromBytes(m.bytes());
  if (!from_bytes || from_bytes->ToString() != text) abort();
  (void)m.Components();
  (void)m.PeerIdSuffix();
  (void)m.WithoutPeerIdSuffix();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    if (auto m = Multiaddr::FromBytes(rest)) Check(*m);
  } else {
    std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    if (auto m = Multiaddr::Parse(text)) Check(*m);
    if (auto list = corvex::libp2p::StringToAddrs(text)) {
      for (const auto& m : *list) Check(m);
    }
  }
  return 0;
}
