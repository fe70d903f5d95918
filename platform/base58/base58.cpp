/*
 * Converts between bytes and base-58 text by multiply-and-add over a growing vector of limbs,
 * least significant first. Encode keeps limbs in base 58^5 and feeds in bytes; Decode keeps them
 * in base 2^32 and feeds in groups of digits. Leading zeros add nothing to the number, so both
 * count them first and put them back at the end.
 */
#include "platform/base58/base58.h"

#include <array>

namespace corvex::base58 {

const Error kErrInvalidCharacter("base58: invalid character");

namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr uint32_t kBase5 = 58u * 58u * 58u * 58u * 58u;  // 656356768

// All 256 byte values have an entry, with -1 for those outside the alphabet. Stopping at 58 keeps
// the array's closing NUL from counting as a digit.
constexpr std::array<int8_t, 256> MakeIndex() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 58; i++) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kIndex = MakeIndex();

}  // namespace

std::string Encode(std::span<const uint8_t> data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) zeros++;
  // Little-endian limbs of five base-58 digits each; every input byte multiplies by 256.
  std::vector<uint32_t> limbs;
  limbs.reserve((data.size() - zeros) * 138 / 500 + 2);
  for (size_t i = zeros; i < data.size(); i++) {
    // The carry stays below 256, so a byte adds at most one limb. For the single byte 0x61 the
    // limb is 97 = 1·58 + 39, which gives "2g".
    uint64_t carry = data[i];
    for (auto& l : limbs) {
      uint64_t x = static_cast<uint64_t>(l) * 256 + carry;
      l = static_cast<uint32_t>(x % kBase5);
      carry = x / kBase5;
    }
    while (carry) {
      limbs.push_back(static_cast<uint32_t>(carry % kBase5));
      carry /= kBase5;
    }
  }
  std::string digits;  // little-endian digits
  digits.reserve(limbs.size() * 5);
  for (size_t i = 0; i < limbs.size(); i++) {
    uint32_t l = limbs[i];
    for (int d = 0; d < 5; d++) {
      digits.push_back(kAlphabet[l % 58]);
      l /= 58;
    }
  }
  while (!digits.empty() && digits.back() == '1') digits.pop_back();  // the top limb's padding
  std::string out(zeros, '1');
  out.append(digits.rbegin(), digits.rend());
  return out;
}

Expected<std::vector<uint8_t>> Decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ones++;
  // Little-endian 32-bit limbs of the value; five digits are folded in at a time.
  std::vector<uint32_t> limbs;
  limbs.reserve((text.size() - ones) * 733 / 4000 + 2);
  size_t i = ones;
  while (i < text.size()) {
    uint64_t mul = 1, add = 0;
    // The last group may be shorter than five, so mul grows with the digits really read: "2g"
    // gives mul 3364 and add 97.
    for (int d = 0; d < 5 && i < text.size(); d++, i++) {
      int v = kIndex[static_cast<uint8_t>(text[i])];
      if (v < 0) return Fail(kErrInvalidCharacter);
      mul *= 58;
      add = add * 58 + static_cast<uint64_t>(v);
    }
    uint64_t carry = add;
    for (auto& l : limbs) {
      uint64_t x = static_cast<uint64_t>(l) * mul + carry;
      l = static_cast<uint32_t>(x);
      carry = x >> 32;
    }
    while (carry) {
      limbs.push_back(static_cast<uint32_t>(carry));
      carry >>= 32;
    }
  }
  std::vector<uint8_t> out(ones, 0);
  size_t nbytes = limbs.size() * 4;
  // Drops the zero high bytes of the top limb: 97 fills four bytes, of which one is kept.
  while (nbytes > 0 && ((limbs[(nbytes - 1) / 4] >> (8 * ((nbytes - 1) % 4))) & 0xff) == 0) {
    nbytes--;
  }
  out.reserve(ones + nbytes);
  for (size_t b = nbytes; b-- > 0;) {
    out.push_back(static_cast<uint8_t>(limbs[b / 4] >> (8 * (b % 4))));
  }
  return out;
}

}  // namespace corvex::base58
