// Feeds arbitrary bytes to the G1 and G2 decoders and, read as the pairing check's
// input (192-byte chunks of a G1 and a G2 point), to PairingCheck. Whatever a decoder
// accepts must be a valid point that encodes back to the bytes it consumed, with the rest
// returned; a refused input must leave the handle as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "platform/bn254/g1.h"
#include "platform/bn254/g2.h"
#include "platform/bn254/pairing.h"

namespace bn = corvex::bn254;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);

  bn::G1 p;
  p.ScalarBaseMult(3);
  const auto p_before = p.Marshal();
  if (auto rest = p.Unmarshal(in)) {
    if (rest->size() != size - bn::kG1EncodedSize) std::abort();
    if (!p.point().IsOnCurve()) std::abort();
    if (std::memcmp(p.Marshal().data(), data, bn::kG1EncodedSize) != 0) std::abort();
  } else if (p.Marshal() != p_before) {
    std::abort();
  }

  bn::G2 q;
  q.ScalarBaseMult(3);
  const auto q_before = q.Marshal();
  if (auto rest = q.Unmarshal(in)) {
    if (rest->size() != size - bn::kG2EncodedSize) std::abort();
    if (!q.point().IsOnCurve()) std::abort();
    if (std::memcmp(q.Marshal().data(), data, bn::kG2EncodedSize) != 0) std::abort();
  } else if (q.Marshal() != q_before) {
    std::abort();
  }

  // The pairing input, as the precompile reads it; a few pairs at most, each pairing
  // being costly.
  if (size % 192 != 0 || size > 3 * 192) return 0;
  std::vector<bn::G1> a;
  std::vector<bn::G2> b;
  for (size_t off = 0; off < size; off += 192) {
    bn::G1 x;
    bn::G2 y;
    if (!x.Unmarshal(in.subspan(off, 64)) || !y.Unmarshal(in.subspan(off + 64, 128))) return 0;
    a.push_back(x);
    b.push_back(y);
  }
  const bool whole = bn::PairingCheck(a, b);
  // Pairing each pair with its own negative always gives one.
  std::vector<bn::G1> both = a;
  std::vector<bn::G2> twice = b;
  for (size_t i = 0; i < a.size(); ++i) {
    both.push_back(bn::G1().Neg(a[i]));
    twice.push_back(b[i]);
  }
  if (!bn::PairingCheck(both, twice)) std::abort();
  // A second list shorter than the first is refused, never read past its end.
  if (!a.empty() && bn::PairingCheck(a, std::span(b).first(b.size() - 1))) std::abort();
  (void)whole;
  return 0;
}
