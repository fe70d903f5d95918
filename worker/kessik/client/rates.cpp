/*
 * Looks up rate settings in a fixed table by exact Pixel match: 1080 gives the row with a Bufsize
 * of 10M, while a value without a row, such as 480, fails.
 */
#include "worker/kessik/client/rates.h"

#include <array>

namespace corvex::worker::kessik::client {

Expected<ResolutionInfo> GetResolutionInfo(int64_t resolution) {
  static const std::array<ResolutionInfo, 4> kTable{{
      {360, "1M", "1M", "1M", "1M", "192K"},
      {720, "3M", "3M", "3M", "3M", "192K"},
      {1080, "5M", "5M", "5M", "10M", "256K"},
      {2160, "10M", "10M", "10M", "20M", "256K"},
  }};
  for (const auto& row : kTable) {
    if (row.Pixel == resolution) return row;
  }
  return Fail("no info for resolution " + std::to_string(resolution));
}

}  // namespace corvex::worker::kessik::client
