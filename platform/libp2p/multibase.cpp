/*
 * Turns bytes into prefixed text and back. Both base32 directions move bits through a small
 * accumulator, with `bits` counting those not yet written out; MultibaseDecode picks the decoder
 * by the first character. Failures carry the kind kErrMultibase.
 */
#include "platform/libp2p/multibase.h"

#include "platform/base58/base58.h"

namespace corvex::libp2p {

const Error kErrMultibase("multibase: invalid text");

namespace {
constexpr char kBase32[] = "abcdefghijklmnopqrstuvwxyz234567";
Error MultibaseBad(const char* what) { return Error::OfKind(kErrMultibase, std::string("multibase: ") + what); }
}  // namespace

std::string Base32Encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t buf = 0;
  int bits = 0;
  for (uint8_t b : data) {
    buf = (buf << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32[(buf >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Left-over bits are padded with zeros on the right: the byte 0x66 gives "m" from 01100, then
  // 110 becomes 11000, which is "y".
  if (bits > 0) out.push_back(kBase32[(buf << (5 - bits)) & 31]);
  return out;
}

Expected<std::vector<uint8_t>> Base32Decode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  uint32_t buf = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'a' && c <= 'z') {
      v = c - 'a';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      return Fail(MultibaseBad("invalid base32 character"));
    }
    buf = (buf << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<uint8_t>(buf >> (bits - 8)));
      bits -= 8;
    }
    // Keeps just the pending bits, so the final check sees only what never made a byte.
    buf &= (1u << bits) - 1;
  }
  // Five or more spare bits mean a character too many, as in "a"; non-zero padding, as in "mz",
  // would be a second text for the same byte.
  if (bits >= 5 || buf != 0) return Fail(MultibaseBad("base32 text ends inside a byte"));
  return out;
}

std::string MultibaseEncode(std::span<const uint8_t> data) { return "b" + Base32Encode(data); }

Expected<std::vector<uint8_t>> MultibaseDecode(std::string_view text) {
  if (text.empty()) return Fail(MultibaseBad("empty text"));
  switch (text[0]) {
    case 'b':
      return Base32Decode(text.substr(1));
    case 'z': {
      auto d = base58::Decode(text.substr(1));
      if (!d) return Fail(Error::OfKind(kErrMultibase, "multibase: invalid base58btc", d.error()));
      return d;
    }
    default:
      return Fail(MultibaseBad("unsupported base"));
  }
}

}  // namespace corvex::libp2p
