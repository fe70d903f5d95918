// Channel-8 messages as peers send them: a peer-address request or reply, decoded and,
// when it decodes, encoded again. Nothing may crash; every address of a decoded reply
// is present, and re-encoding a decoded message gives back the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "chain/p2p/messenger/peer_discovery_message.h"

using namespace corvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto m = p2p::messenger::DecodePeerDiscoveryMessage(in);
  if (!m) return 0;
  for (auto& a : m->Addresses) {
    if (!a.Addr) std::abort();
    (void)a.Addr->String(), (void)a.Addr->Valid();
  }
  auto again = p2p::messenger::EncodePeerDiscoveryMessage(*m);
  if (!again) std::abort();
  if (again->size() != size || !std::equal(again->begin(), again->end(), data)) std::abort();
  return 0;
}
