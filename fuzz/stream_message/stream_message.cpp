// Stream messages from peers (live topics) and from the store. Decoding must never crash,
// and once decoded, a message's encoding must read back to the same encoding.
#include <cstdint>
#include <cstdlib>

#include "relay/common/proto/pb.h"

using namespace corvex::relay::common::proto;

namespace {

template <typename M>
void RoundTrip(const uint8_t* data, size_t size) {
  M m;
  if (!m.Unmarshal({data, size})) return;
  Bytes once = m.Marshal();
  if (once.size() != m.Size()) std::abort();
  M back;
  if (!back.Unmarshal(once) || back.Marshal() != once) std::abort();
  (void)m.String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RoundTrip<StreamMessage>(data, size);
  RoundTrip<Chat>(data, size);
  RoundTrip<FollowedStream>(data, size);
  return 0;
}
