#include "platform/bn254/gfp.h"

#include <cstdio>

#include "platform/bn254/errors.h"

namespace corvex::bn254 {

GfP NewGFp(int64_t x) {
  GfP out;
  if (x >= 0) {
    out.w = {(uint64_t)x, 0, 0, 0};
  } else {
    // The magnitude of INT64_MIN is 2^63, which still fits the unsigned word.
    out.w = {0 - (uint64_t)x, 0, 0, 0};
    GfpNeg(out, out);
  }
  MontEncode(out, out);
  return out;
}

GfP& GfP::Invert(const GfP& f) {
  // Right to left over the bits of p - 2. Each product with the Montgomery form of
  // f^(2^k) multiplies sum's plain value by f^(2^k), so sum ends as R^-1·f^(p-2) and the
  // product with R^3 turns that into the Montgomery form of f^(p-2).
  constexpr Words kPMinus2 = {kP2[0] - 2, kP2[1], kP2[2], kP2[3]};
  GfP sum{kRN1};
  GfP power = f;
  for (uint64_t word : kPMinus2) {
    for (int bit = 0; bit < 64; ++bit) {
      if ((word >> bit) & 1) GfpMul(sum, sum, power);
      GfpMul(power, power, power);
    }
  }
  GfpMul(*this, sum, GfP{kR3});
  return *this;
}

void GfP::Marshal(std::span<uint8_t, 32> out) const {
  for (size_t i = 0; i < 32; ++i) out[i] = (uint8_t)(w[3 - i / 8] >> (8 * (7 - i % 8)));
}

Error GfP::Unmarshal(std::span<const uint8_t, 32> in) {
  w = {};
  for (size_t i = 0; i < 32; ++i) w[3 - i / 8] |= (uint64_t)in[i] << (8 * (7 - i % 8));
  for (size_t i = 4; i-- > 0;) {
    if (w[i] < kP2[i]) return Error();
    if (w[i] > kP2[i]) return kErrCoordinateExceedsModulus;
  }
  return kErrCoordinateEqualsModulus;
}

std::string GfP::String() const {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%16.16llx%16.16llx%16.16llx%16.16llx", (unsigned long long)w[3],
                (unsigned long long)w[2], (unsigned long long)w[1], (unsigned long long)w[0]);
  return buf;
}

}  // namespace corvex::bn254
