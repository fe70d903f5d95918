/*
 * Turns curve points into compressed bytes and back. Compression keeps the affine x and one bit
 * about y; decompression checks the length, then the flags, then the range of x, solves the curve
 * equation for y and tests the subgroup last. The length check must come first, because CheckFlags
 * reads in[0] unconditionally. The first failed check ends decoding with its message.
 */
#include "platform/bls12381/encoding.h"

#include <string>

namespace corvex::bls12381 {
namespace {

constexpr uint8_t kCompressedFlag = 0x80;
constexpr uint8_t kInfinityFlag = 0x40;
constexpr uint8_t kSignFlag = 0x20;
// The field modulus has 381 bits, so a reduced x leaves the top three of its 384 bits free for
// these flags.
constexpr uint8_t kFlagMask = 0xe0;

tl::unexpected<Error> Bad(const char* what) { return Fail(std::string("bls12381: ") + what); }

// Checks the flag bits shared by both forms. Sets *identity for a valid identity.
Status CheckFlags(std::span<const uint8_t> in, bool* identity) {
  uint8_t flags = in[0] & kFlagMask;
  if (!(flags & kCompressedFlag)) return Bad("point is not in compressed form");
  *identity = flags & kInfinityFlag;
  if (*identity) {
    // The identity is exactly 0xc0 followed by zeros.
    if (flags & kSignFlag) return Bad("identity with the sign flag set");
    // The mask leaves the low five bits: 0xc1 gives 0x01 and is refused, 0xc0 gives 0.
    if (in[0] & ~kFlagMask) return Bad("identity with non-zero coordinate");
    for (size_t i = 1; i < in.size(); ++i)
      if (in[i]) return Bad("identity with non-zero coordinate");
  }
  return {};
}

}  // namespace

std::array<uint8_t, kG1CompressedSize> CompressG1(const G1& p) {
  std::array<uint8_t, kG1CompressedSize> out{};
  if (p.IsIdentity()) {
    out[0] = kCompressedFlag | kInfinityFlag;
    return out;
  }
  Fp x, y;
  p.ToAffine(&x, &y);
  x.ToBytes(std::span<uint8_t, 48>(out.data(), 48));
  // ToBytes assigns out[0], so the flags must be ORed in after it.
  out[0] |= kCompressedFlag | (y.IsLexLargest() ? kSignFlag : 0);
  return out;
}

std::array<uint8_t, kG2CompressedSize> CompressG2(const G2& p) {
  std::array<uint8_t, kG2CompressedSize> out{};
  if (p.IsIdentity()) {
    out[0] = kCompressedFlag | kInfinityFlag;
    return out;
  }
  Fp2 x, y;
  p.ToAffine(&x, &y);
  x.c1.ToBytes(std::span<uint8_t, 48>(out.data(), 48));
  x.c0.ToBytes(std::span<uint8_t, 48>(out.data() + 48, 48));
  out[0] |= kCompressedFlag | (y.IsLexLargest() ? kSignFlag : 0);
  return out;
}

Expected<G1> DecompressG1(std::span<const uint8_t> in) {
  if (in.size() != kG1CompressedSize) return Bad("G1 point must be 48 bytes");
  bool identity = false;
  if (auto st = CheckFlags(in, &identity); !st) return Fail(st.error());
  if (identity) return G1::Identity();
  std::array<uint8_t, 48> xb;
  std::copy(in.begin(), in.end(), xb.begin());
  // Cleared only in the copy; in[0] still holds the sign flag for choosing y.
  xb[0] &= ~kFlagMask;
  auto x = Fp::FromBytes(xb);
  if (!x) return Bad("coordinate is not below the field modulus");
  auto y = (x->Square() * *x + curve_constants::kB1).Sqrt();
  if (!y) return Bad("point is not on the curve");
  // Sqrt may return either root. With 0x20 set and the smaller root in hand, false != true, so y
  // is negated.
  if (y->IsLexLargest() != bool(in[0] & kSignFlag)) *y = -*y;
  G1 p = G1::FromAffine(*x, *y);
  if (!InSubgroup(p)) return Bad("point is not in the prime-order subgroup");
  return p;
}

Expected<G2> DecompressG2(std::span<const uint8_t> in) {
  if (in.size() != kG2CompressedSize) return Bad("G2 point must be 96 bytes");
  bool identity = false;
  if (auto st = CheckFlags(in, &identity); !st) return Fail(st.error());
  if (identity) return G2::Identity();
  std::array<uint8_t, 48> b1, b0;
  std::copy(in.begin(), in.begin() + 48, b1.begin());
  std::copy(in.begin() + 48, in.end(), b0.begin());
  // Only the first half carries flags; one of the top three bits set in b0 makes it exceed the
  // modulus, so FromBytes refuses it.
  b1[0] &= ~kFlagMask;
  auto x1 = Fp::FromBytes(b1);
  auto x0 = Fp::FromBytes(b0);
  if (!x1 || !x0) return Bad("coordinate is not below the field modulus");
  Fp2 x{*x0, *x1};
  auto y = (x.Square() * x + curve_constants::kB2).Sqrt();
  if (!y) return Bad("point is not on the curve");
  if (y->IsLexLargest() != bool(in[0] & kSignFlag)) *y = -*y;
  G2 p = G2::FromAffine(x, *y);
  if (!InSubgroup(p)) return Bad("point is not in the prime-order subgroup");
  return p;
}

}  // namespace corvex::bls12381
