// The pubsub record decoder on peer input. What decodes must encode to exactly Size()
// bytes, and that encoding must decode and encode again to the same bytes; the text form
// must not fail either.
#include <cstdint>
#include <cstdlib>

#include "relay/network/pubsub/pb/rpc.h"

using namespace corvex::relay::network::pubsub::pb;

template <typename T>
static void Check(std::span<const uint8_t> in) {
  T r;
  if (!r.Unmarshal(in)) return;
  Bytes once = r.Marshal();
  if (once.size() != r.Size()) abort();
  T again;
  if (!again.Unmarshal(once)) abort();
  if (again.Marshal() != once) abort();
  (void)r.String();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Check<RPC>(in);
  Check<TopicDescriptor>(in);
  return 0;
}
