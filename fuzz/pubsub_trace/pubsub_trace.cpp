// The trace record decoder on arbitrary bytes. What decodes must encode to exactly Size()
// bytes, and that encoding must decode and encode again to the same bytes. Decoding the
// same bytes on top of the record (the decoder merges) must succeed and encode again to
// what decoding the doubled input gives; the text form must not fail either.
#include <cstdint>
#include <cstdlib>

#include "relay/network/pubsub/pb/trace.h"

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
  // Merging: decoding the input a second time into the record equals decoding it twice
  // over, end to end.
  if (!r.Unmarshal(in)) abort();
  Bytes doubled(in.begin(), in.end());
  doubled.insert(doubled.end(), in.begin(), in.end());
  T both;
  if (!both.Unmarshal(doubled)) abort();
  if (both.Marshal() != r.Marshal()) abort();
  (void)r.String();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Check<TraceEvent>(in);
  Check<TraceEventBatch>(in);
  Check<TraceEvent::RPCMeta>(in);
  return 0;
}
