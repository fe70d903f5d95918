// The DHT message decoder on outside input (what a peer sends on /ipfs/kad/1.0.0). What is
// accepted must marshal to bytes that read back to the same message and marshal again to
// the same bytes; whatever is refused must be refused as a bad message.
#include <cstdint>
#include <cstdlib>

#include "platform/libp2p/kaddht/message.h"

using corvex::libp2p::kaddht::kErrBadMessage;
using corvex::libp2p::kaddht::kMaxResponseSize;
using corvex::libp2p::kaddht::Message;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxResponseSize) return 0;
  auto m = Message::Parse({data, size});
  if (!m) {
    if (!m.error().Is(kErrBadMessage)) abort();
    return 0;
  }
  auto bytes = m->Marshal();
  auto again = Message::Parse(bytes);
  if (!again || !(*again == *m) || again->Marshal() != bytes) abort();
  return 0;
}
