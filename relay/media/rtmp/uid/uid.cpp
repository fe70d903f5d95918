/*
 * Makes short text identities from random bytes: NewId fills 16 bytes from the system generator,
 * stamps the UUID bits and passes the first 12 through Base64Url.
 */
#include "relay/media/rtmp/uid/uid.h"

#include <array>
#include <cstdlib>

#include "platform/random/random.h"

namespace corvex::relay::media::rtmp::uid {

std::string Base64Url(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds 4/3 of the size up: 1 byte gives 2 characters, 2 give 3 and 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 0x3F];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
  } else if (rest == 2) {
    uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += kAlphabet[(v >> 6) & 0x3F];
  }
  return out;
}

std::string NewId() {
  std::array<uint8_t, 16> u{};
  // The system generator failing leaves no sound way to go on: identities must differ.
  if (!SystemRandom().Read(u)) std::abort();
  u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x40);  // version 4
  u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Twelve bytes divide by three, so no tail is left over; the stamped bytes 6 and 8 are among
  // them, which leaves 90 random bits.
  return Base64Url(std::span<const uint8_t>(u).first(12));
}

}  // namespace corvex::relay::media::rtmp::uid
