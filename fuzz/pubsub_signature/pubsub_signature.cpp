// Signature checks of pubsub messages from peers: the author ID, the key field and the
// signature all come from outside. Checking must never crash, and a message that passes
// must still pass after a trip through its wire form.
#include <cstdint>
#include <cstdlib>

#include "relay/network/pubsub/sign.h"

using namespace corvex;
using namespace corvex::relay::network::pubsub;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pb::Message m;
  if (!m.Unmarshal({data, size})) return 0;
  (void)messagePubKey(m);
  if (verifyMessageSignature(m)) {
    pb::Message back;
    if (!back.Unmarshal(m.Marshal()) || !verifyMessageSignature(back)) std::abort();
  }
  return 0;
}
