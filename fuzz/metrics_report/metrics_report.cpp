// Metrics reports as a collector receives them. Decoding must never crash, and once
// decoded, a report's encoding must read back to the same encoding.
#include <cstdint>
#include <cstdlib>

#include "relay/metrics/proto/message.h"

using namespace corvex::relay::metrics::proto;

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
  RoundTrip<MetricsReport>(data, size);
  RoundTrip<DownloadSession>(data, size);
  RoundTrip<PublishSession>(data, size);
  return 0;
}
