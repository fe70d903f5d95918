// CRC-32/MPEG-2 of the PSI sections: polynomial 04C11DB7, initial value FFFFFFFF,
// bits not reflected, no final XOR. Check value for "123456789": 0376E6E7.
//
// Thread safety: a pure function.
#pragma once

#include <cstdint>
#include <span>

namespace corvex::relay::media::ts {

uint32_t GenCrc32(std::span<const uint8_t> bytes);

}  // namespace corvex::relay::media::ts
