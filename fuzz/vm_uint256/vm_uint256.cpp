// The machine's 256-bit arithmetic against GMP on arbitrary operands: the input is cut
// into three 32-byte big-endian words (zero-padded), and every operation must agree with
// the same computation on arbitrary-precision integers.

#include <gmpxx.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "chain/vm/uint256/uint256.h"
#include "chain/vm/uint256/uint256_test_util.h"

using corvex::vm::uint256::U256;
namespace u = corvex::vm::uint256;

namespace {
using corvex::vm::uint256::testutil::Signed;
using corvex::vm::uint256::testutil::Wrap;

// ToBig gives the plain unsigned value, so the expected number must already lie in 0 to 2^256-1.
// The abort is what the fuzzer records as a failing input.
void Check(const U256& got, const mpz_class& want) {
  if (got.ToBig() != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t buf[96] = {};
  // Input past 96 bytes is ignored and a shorter one leaves zeros behind it: 32 bytes or fewer
  // give b = n = 0, which reaches the zero-divisor cases.
  std::memcpy(buf, data, size < 96 ? size : 96);
  const U256 a = U256::FromBytes({buf, 32}), b = U256::FromBytes({buf + 32, 32}),
             n = U256::FromBytes({buf + 64, 32});
  const mpz_class A = a.ToBig(), B = b.ToBig(), N = n.ToBig();
  Check(u::Add(a, b), Wrap(A + B));
  Check(u::Sub(a, b), Wrap(A - B));
  Check(u::Mul(a, b), Wrap(A * B));
  Check(u::Div(a, b), B == 0 ? mpz_class(0) : mpz_class(A / B));
  Check(u::Mod(a, b), B == 0 ? mpz_class(0) : mpz_class(A % B));
  const mpz_class sa = Signed(A), sb = Signed(B);
  // GMP's / and % truncate toward zero and the remainder takes the dividend's sign: -7 and 2 give
  // -3 and -1.
  Check(u::SDiv(a, b), sb == 0 ? mpz_class(0) : Wrap(sa / sb));
  Check(u::SMod(a, b), sb == 0 ? mpz_class(0) : Wrap(sa % sb));
  // The sum is reduced at full width. With a = 2^256-1, b = 1 and n = 7 the answer is 2, where a
  // sum cut to 256 bits first would give 0.
  Check(u::AddMod(a, b, n), N == 0 ? mpz_class(0) : mpz_class((A + B) % N));
  Check(u::MulMod(a, b, n), N == 0 ? mpz_class(0) : mpz_class((A * B) % N));
  mpz_class e;
  mpz_powm(e.get_mpz_t(), A.get_mpz_t(), B.get_mpz_t(),
           corvex::vm::uint256::testutil::Two256().get_mpz_t());
  Check(u::Exp(a, b), B == 0 ? mpz_class(1) : e);
  // One byte, also the lowest of n, limits the shifts tried to 0 through 255.
  const unsigned s = buf[95];
  Check(u::Shl(a, s), Wrap(A << s));
  Check(u::Shr(a, s), mpz_class(A >> s));
  mpz_class floor;
  // Rounds toward minus infinity as an arithmetic shift does: -3 shifted by 1 is -2, not -1.
  mpz_fdiv_q_2exp(floor.get_mpz_t(), sa.get_mpz_t(), s);
  Check(u::Sar(a, s), Wrap(floor));
  if ((u::Slt(a, b)) != (sa < sb)) std::abort();
  return 0;
}
