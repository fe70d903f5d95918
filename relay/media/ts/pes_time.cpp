/*
 * Steps through a segment packet by packet to the first PES header with a PTS, and compares two
 * such times modulo 2^33.
 */
#include "relay/media/ts/pes_time.h"

namespace corvex::relay::media::ts {

namespace {
constexpr size_t kPacket = 188;
constexpr uint64_t kClock = uint64_t{1} << 33;
}  // namespace

std::optional<uint64_t> FirstPts(std::span<const uint8_t> segment) {
  for (size_t off = 0; off + kPacket <= segment.size(); off += kPacket) {
    const uint8_t* p = segment.data() + off;
    if (p[0] != 0x47) return std::nullopt;
    const bool start = p[1] & 0x40;
    const unsigned control = (p[3] >> 4) & 0x3;
    size_t at = 4;
    if (control & 0x2) at += 1 + size_t{p[4]};
    // The 14 bytes are nine of fixed header and five of PTS; the check keeps the reads below
    // inside this packet.
    if (!start || !(control & 0x1) || at + 14 > kPacket) continue;
    const uint8_t* pes = p + at;
    // A PES header: start code, stream id, length, two flag bytes, header length, PTS.
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || !(pes[7] & 0x80)) continue;
    const uint8_t* t = pes + 9;
    return (uint64_t{(t[0] >> 1) & 0x07u} << 30) | (uint64_t{t[1]} << 22) |
           (static_cast<uint64_t>(t[2] >> 1) << 15) | (uint64_t{t[3]} << 7) | (t[4] >> 1);
  }
  return std::nullopt;
}

// From 2^33 - 10 to 20 the difference is 30, so not before; equal times are not before either.
bool PtsBefore(uint64_t to, uint64_t from) { return ((to - from) & (kClock - 1)) >= kClock / 2; }

}  // namespace corvex::relay::media::ts
