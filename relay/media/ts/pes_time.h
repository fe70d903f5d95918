// The presentation time at which an MPEG-TS segment starts: the PTS of its first PES
// packet that carries one (any elementary stream), in 90 kHz ticks, 33 bits. A viewer
// compares it with the previous segment's to see a broadcaster whose clock began again.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace corvex::relay::media::ts {

// None when the bytes are not 188-byte transport packets or no PES packet in them carries
// a PTS. Reads packet headers until the first such PES header, nothing more.
std::optional<uint64_t> FirstPts(std::span<const uint8_t> segment);

// Whether a time `to` lies before `from` on the 33-bit clock: more than half the clock's
// range ahead reads as behind, so a wrap of the clock is not taken for a step back.
bool PtsBefore(uint64_t to, uint64_t from);

}  // namespace corvex::relay::media::ts
