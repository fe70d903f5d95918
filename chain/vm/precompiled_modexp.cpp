// Modular exponentiation (0x05, EIP-198).
//
// Input: base length, exponent length and modulus length as 32-byte big-endian numbers,
// then base, exponent and modulus, each as many bytes as its length says. The price reads
// the lengths as whole numbers; the operands use their low 64 bits.
//
// The lengths come from the caller and may be far larger than the input; bytes past the
// end of the input read as zeros. The operands lie in the order base, exponent, modulus,
// so a modulus with any byte present means that base and exponent lie wholly inside the
// input, and a modulus with none is zero. So only the modulus's own trailing zeros are
// ever padding, and they are as long as the result, which the price has paid for: a
// length alone never makes this code allocate or loop.
#include <gmpxx.h>

#include <algorithm>

#include "chain/crypto/secp256k1/secp256k1.h"
#include "chain/vm/precompiled_eth.h"
#include "chain/vm/precompiled_input.h"

namespace corvex::vm {
namespace {

constexpr uint64_t kMaxUint64 = ~uint64_t{0};

mpz_class BigField(std::span<const uint8_t> input, uint64_t offset) {
  return crypto::secp256k1::FromBigEndian(getData(input, offset, 32));
}

uint64_t Low64(const mpz_class& v) {
  // mpz_get_ui gives the low limb, which is 64 bits on this platform.
  static_assert(sizeof(unsigned long) == 8);
  return mpz_get_ui(v.get_mpz_t());
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > kMaxUint64 - b ? kMaxUint64 : a + b; }

// An operand of `size` bytes at `offset` in data: the bytes present, and how many zero
// bytes follow them to make up the size.
struct Operand {
  mpz_class present;
  uint64_t missing = 0;
};

Operand ReadOperand(std::span<const uint8_t> data, uint64_t offset, uint64_t size) {
  const uint64_t len = data.size();
  const uint64_t start = std::min(offset, len);
  const uint64_t end = std::min(SaturatingAdd(start, size), len);
  Operand op;
  op.present = crypto::secp256k1::FromBigEndian(data.subspan(start, end - start));
  op.missing = size - (end - start);
  return op;
}

}  // namespace

uint64_t bigModExp::RequiredGas(std::span<const uint8_t> input, uint64_t) const {
  const mpz_class baseLen = BigField(input, 0);
  const mpz_class expLen = BigField(input, 32);
  const mpz_class modLen = BigField(input, 64);
  const std::span<const uint8_t> rest =
      input.size() > 96 ? input.subspan(96) : std::span<const uint8_t>();

  // The head: the exponent's first 32 bytes at most, or 0 when no exponent byte is present.
  mpz_class head;
  if (mpz_class(rest.size()) > baseLen) {
    const uint64_t headLen = expLen > 32 ? 32 : Low64(expLen);
    head = crypto::secp256k1::FromBigEndian(getData(rest, Low64(baseLen), headLen));
  }
  const uint64_t headBits = head == 0 ? 0 : mpz_sizeinbase(head.get_mpz_t(), 2);
  mpz_class adjExpLen = headBits > 0 ? headBits - 1 : 0;
  if (expLen > 32) adjExpLen += 8 * (expLen - 32);

  const mpz_class x = std::max(modLen, baseLen);
  mpz_class complexity;
  if (x <= 64) {
    complexity = x * x;
  } else if (x <= 1024) {
    complexity = x * x / 4 + 96 * x - 3072;
  } else {
    complexity = x * x / 16 + 480 * x - 199680;
  }
  const mpz_class gas = complexity * std::max(adjExpLen, mpz_class(1)) / 20;
  if (mpz_sizeinbase(gas.get_mpz_t(), 2) > 64) return kMaxUint64;
  return Low64(gas);
}

Expected<std::vector<uint8_t>> bigModExp::Run(EVM&, std::span<const uint8_t> input,
                                              const common::Address&, Contract&) const {
  const uint64_t baseLen = Low64(BigField(input, 0));
  const uint64_t expLen = Low64(BigField(input, 32));
  const uint64_t modLen = Low64(BigField(input, 64));
  const std::span<const uint8_t> rest =
      input.size() > 96 ? input.subspan(96) : std::span<const uint8_t>();
  if (baseLen == 0 && modLen == 0) return std::vector<uint8_t>{};

  const Operand mod = ReadOperand(rest, SaturatingAdd(baseLen, expLen), modLen);
  std::vector<uint8_t> out(modLen, 0);
  if (mod.present == 0) return out;
  mpz_class m = mod.present;
  mpz_mul_2exp(m.get_mpz_t(), m.get_mpz_t(), 8 * mod.missing);  // fits the result's size
  if (m == 1) return out;                                       // x^y mod 1, x^0 included

  // The modulus has a byte in the input, so base and exponent are wholly present.
  const Operand base = ReadOperand(rest, 0, baseLen);
  const Operand exp = ReadOperand(rest, baseLen, expLen);
  mpz_class r;
  mpz_powm(r.get_mpz_t(), base.present.get_mpz_t(), exp.present.get_mpz_t(), m.get_mpz_t());
  crypto::secp256k1::ReadBits(r, out);
  return out;
}

}  // namespace corvex::vm
