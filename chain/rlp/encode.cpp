/*
 * Writes big integers as minimal big-endian byte strings, and dynamic values through the holder
 * inside Any.
 */
#include "chain/rlp/encode.h"

#include "chain/rlp/any.h"

namespace corvex::rlp::detail {

const Error kErrNegativeBigInt("rlp: cannot encode negative *big.Int");

Status WriteBigInt(const mpz_class& v, EncBuf& b) {
  int sign = sgn(v);
  if (sign < 0) return Fail(kErrNegativeBigInt);
  if (sign == 0) {
    b.AppendByte(0x80);
    return {};
  }
  // Bits rounded up to bytes: 255 has 8 bits and needs one, 256 has 9 and needs two.
  size_t n = (mpz_sizeinbase(v.get_mpz_t(), 2) + 7) / 8;
  uint8_t small[64];
  std::vector<uint8_t> big;
  uint8_t* p = small;
  // Magnitudes up to 64 bytes avoid a heap allocation.
  if (n > sizeof(small)) {
    big.resize(n);
    p = big.data();
  }
  size_t written = 0;
  mpz_export(p, &written, 1, 1, 1, 0, v.get_mpz_t());
  EncBuf::HookScope copy(b);  // the magnitude lives here only: copy it
  b.EncodeString({p, written});
  return {};
}

}  // namespace corvex::rlp::detail

namespace corvex::rlp {

Status Any::WriteTo(EncBuf& b) const {
  if (!h_) {
    b.AppendByte(0xc0);
    return {};
  }
  return h_->Write(b);
}

}  // namespace corvex::rlp
