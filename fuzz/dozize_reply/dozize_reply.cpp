// The directory reply decoder on server input. What decodes must encode to exactly Size()
// bytes, and that encoding must decode and encode again to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "relay/dozize/proto/message.h"

using namespace corvex::relay::dozize::proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DozizeMessageServer r;
  if (!r.Unmarshal({data, size})) return 0;
  Bytes once = r.Marshal();
  if (once.size() != r.Size()) abort();
  DozizeMessageServer again;
  if (!again.Unmarshal(once)) abort();
  if (again.Marshal() != once) abort();
  (void)r.String();
  return 0;
}
