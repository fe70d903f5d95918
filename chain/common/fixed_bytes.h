// What Hash and Address share: right alignment, big-integer import and export, and the
// database scan. Internal to the common package.
#pragma once

#include <gmpxx.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "chain/common/db_value.h"
#include "platform/error/error.h"

namespace corvex::common::fixed_internal {

// Copies the last min(out.size(), b.size()) bytes of b into the last positions of out.
inline void SetBytesRight(std::span<uint8_t> out, std::span<const uint8_t> b) {
  if (b.size() > out.size()) b = b.subspan(b.size() - out.size());
  std::copy(b.begin(), b.end(), out.end() - static_cast<ptrdiff_t>(b.size()));
}

// The big-endian magnitude of v, right-aligned into out (zeros in front); an overlong
// magnitude keeps its low bytes.
void BigToBytesRight(const mpz_class& v, std::span<uint8_t> out);
// The bytes read as an unsigned big-endian integer.
mpz_class BytesToBig(std::span<const uint8_t> b);
// "can't scan %T into <type>" / "can't scan []byte of len %d into <type>, want %d".
Status Scan(const DBValue& src, std::string_view type, std::span<uint8_t> out);

}  // namespace corvex::common::fixed_internal
