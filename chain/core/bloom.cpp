#include "chain/core/bloom.h"

#include <algorithm>
#include <cstring>

#include "chain/common/hexutil.h"
#include "chain/core/logger.h"
#include "chain/crypto/keys/keccak.h"

namespace corvex::core {

namespace {

// Bit numbers (0 = least significant) of the entry bits of b.
std::array<uint16_t, 3> EntryBits(std::span<const uint8_t> b) {
  common::Hash h = crypto::Keccak256(b);
  std::array<uint16_t, 3> bits;
  for (size_t i = 0; i < 3; ++i) {
    bits[i] = static_cast<uint16_t>(((h[2 * i] << 8) | h[2 * i + 1]) & (BloomBitLength - 1));
  }
  return bits;
}

// Byte and mask of bit n of the 256-byte big-endian number.
size_t ByteOf(uint16_t n) { return BloomByteLength - 1 - n / 8; }
uint8_t MaskOf(uint16_t n) { return static_cast<uint8_t>(1u << (n % 8)); }

// The minimal big-endian bytes of |v| (none for zero), as a big integer's Bytes gives them.
std::vector<uint8_t> MinimalBytes(const mpz_class& v) {
  size_t n = (mpz_sizeinbase(v.get_mpz_t(), 2) + 7) / 8;
  if (mpz_sgn(v.get_mpz_t()) == 0) return {};
  std::vector<uint8_t> out(n);
  size_t written = 0;
  mpz_export(out.data(), &written, 1, 1, 1, 0, v.get_mpz_t());
  out.resize(written);
  return out;
}

// A big integer as an entry: its minimal bytes.
class BigEntry final : public bytesBacked {
 public:
  explicit BigEntry(const mpz_class& v) : v_(v) {}
  std::vector<uint8_t> Bytes() const override { return MinimalBytes(v_); }

 private:
  const mpz_class& v_;
};

}  // namespace

void Bloom::SetBytes(std::span<const uint8_t> d) {
  if (d.size() > size()) Logger().Fatalf("bloom bytes too big {} {}", size(), d.size());
  std::copy(d.begin(), d.end(), end() - static_cast<ptrdiff_t>(d.size()));
}

void Bloom::Add(const mpz_class& d) {
  // Setting the three bits in place is the OR of the bloom's number with bloom9, written
  // back right-aligned: the bytes above the number's top byte were zero and stay so.
  for (uint16_t n : EntryBits(MinimalBytes(d))) (*this)[ByteOf(n)] |= MaskOf(n);
}

mpz_class Bloom::Big() const {
  mpz_class v;
  mpz_import(v.get_mpz_t(), size(), 1, 1, 1, 0, data());
  return v;
}

bool Bloom::Test(const mpz_class& test) const { return BloomLookup(*this, BigEntry(test)); }

bool Bloom::TestBytes(std::span<const uint8_t> test) const {
  mpz_class v;
  if (!test.empty()) mpz_import(v.get_mpz_t(), test.size(), 1, 1, 1, 0, test.data());
  return Test(v);
}

std::string Bloom::MarshalText() const {
  return common::hexutil::Bytes(std::vector<uint8_t>(begin(), end())).MarshalText();
}

Status Bloom::UnmarshalText(std::string_view input) {
  return common::hexutil::UnmarshalFixedText("Bloom", input, std::span<uint8_t>(data(), size()));
}

bool BloomLookup(const Bloom& bin, const bytesBacked& topic) {
  for (uint16_t n : EntryBits(topic.Bytes())) {
    if ((bin[ByteOf(n)] & MaskOf(n)) == 0) return false;
  }
  return true;
}

mpz_class bloom9(std::span<const uint8_t> b) {
  mpz_class r;
  for (uint16_t n : EntryBits(b)) mpz_setbit(r.get_mpz_t(), n);
  return r;
}

}  // namespace corvex::core
