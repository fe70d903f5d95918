/*
 * Moves fixed-size values to and from GMP integers and database values. Integers travel as
 * big-endian bytes, and the export reuses the right-alignment helper to pad or cut them.
 */
#include "chain/common/fixed_bytes.h"

#include <fmt/format.h>

#include <vector>

namespace corvex::common::fixed_internal {

void BigToBytesRight(const mpz_class& v, std::span<uint8_t> out) {
  // Needed because SetBytesRight writes only the tail: 258 into four bytes must give 00 00 01 02.
  std::fill(out.begin(), out.end(), 0);
  size_t n = (mpz_sizeinbase(v.get_mpz_t(), 2) + 7) / 8;
  // Zero has no magnitude bytes to export, and out is already its correct form.
  if (sgn(v) == 0) return;
  std::vector<uint8_t> mag(n);
  size_t written = 0;
  mpz_export(mag.data(), &written, 1, 1, 1, 0, v.get_mpz_t());  // magnitude, sign dropped
  mag.resize(written);
  SetBytesRight(out, mag);
}

mpz_class BytesToBig(std::span<const uint8_t> b) {
  mpz_class v;
  if (!b.empty()) mpz_import(v.get_mpz_t(), b.size(), 1, 1, 1, 0, b.data());
  return v;
}

Status Scan(const DBValue& src, std::string_view type, std::span<uint8_t> out) {
  const auto* bytes = std::get_if<std::vector<uint8_t>>(&src);
  if (bytes == nullptr) {
    return Fail(fmt::format("can't scan {} into {}", DBValueTypeName(src), type));
  }
  // The length must match exactly, with no padding or cutting; on failure out is untouched.
  if (bytes->size() != out.size()) {
    return Fail(fmt::format("can't scan []byte of len {} into {}, want {}", bytes->size(), type,
                            out.size()));
  }
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return {};
}

}  // namespace corvex::common::fixed_internal
