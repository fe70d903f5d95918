// The sponge's buffering: the first input bytes choose a rate and the sizes of the writes
// and reads; the digest must not depend on how the message was split, and the output
// stream must not depend on how it was read.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "chain/crypto/sha3/sha3.h"

using corvex::crypto::KeccakState;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const size_t kRates[] = {72, 104, 136, 144, 168};
  const size_t rate = kRates[data[0] % 5];
  const uint8_t dsbyte = data[1] & 1 ? 0x06 : 0x01;
  const size_t step_seed = data[2], read_seed = data[3];
  const uint8_t* msg = data + 4;
  const size_t n = size - 4;

  KeccakState whole(rate, 32, dsbyte), pieces(rate, 32, dsbyte);
  whole.Write({msg, n});
  for (size_t at = 0, i = 0; at < n; ++i) {
    size_t len = std::min(n - at, (step_seed * (i + 1) * 37) % (2 * rate + 3));
    pieces.Write({msg + at, len});
    if (len == 0) {  // an empty write, then one byte so that every seed makes progress
      len = 1;
      pieces.Write({msg + at, 1});
    }
    at += len;
  }
  if (whole.Sum() != pieces.Sum()) std::abort();

  std::vector<uint8_t> a(3 * rate + 5), b(a.size());
  whole.Read(a);
  for (size_t at = 0, i = 0; at < b.size(); ++i) {
    size_t len = std::min(b.size() - at, 1 + (read_seed * (i + 3) * 13) % (rate + 7));
    pieces.Read({b.data() + at, len});
    at += len;
  }
  if (a != b) std::abort();
  return 0;
}
