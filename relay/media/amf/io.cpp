/*
 * Reads and writes the big-endian fields from which both AMF versions are built. Reads advance the
 * caller's Reader and report failure through Expected or Status, with the fixed-width ones built
 * on ReadFullBE. Writes append to the vector, high byte first, so that each fixed-width write
 * mirrors its read.
 */
#include "relay/media/amf/io.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

namespace corvex::relay::media::amf {

// A short read still uses up what was left, and its error is not kErrEof: 2 bytes left of 5 give
// "expected 5 got 2".
Expected<std::span<const uint8_t>> ReadBytes(Reader& r, size_t n) {
  if (r.remaining() == 0) return Fail(kErrEof);
  auto got = r.Take(n);
  if (got.size() < n) {
    return Fail(fmt::format("decode read bytes failed: expected {} got {}", n, got.size()));
  }
  return got;
}

Expected<uint8_t> ReadMarker(Reader& r) {
  auto b = ReadBytes(r, 1);
  if (!b) return Fail(b.error());
  return (*b)[0];
}

Status AssertMarker(Reader& r, bool check, uint8_t marker) {
  if (!check) return {};
  auto b = ReadMarker(r);
  if (!b) return Fail(b.error());
  // The byte has been consumed even when it does not match.
  if (*b != marker) {
    return Fail(fmt::format("decode assert marker failed: expected {} got {}", marker, *b));
  }
  return {};
}

namespace {

Expected<uint64_t> ReadFullBE(Reader& r, size_t n) {
  if (r.remaining() == 0) return Fail(kErrEof);
  if (r.remaining() < n) {
    // Uses up the rest, so a later read finds the end of input.
    r.Take(n);
    return Fail(kErrUnexpectedEof);
  }
  uint64_t v = 0;
  // Earlier bytes move up as later ones arrive: 01 02 gives 0x01 << 8 | 0x02 = 0x0102. More than 8
  // bytes would push the first ones out.
  for (uint8_t b : r.Take(n)) v = v << 8 | b;
  return v;
}

}  // namespace

Expected<uint16_t> ReadU16(Reader& r) {
  return ReadFullBE(r, 2).map([](uint64_t v) { return static_cast<uint16_t>(v); });
}
Expected<uint32_t> ReadU32(Reader& r) {
  return ReadFullBE(r, 4).map([](uint64_t v) { return static_cast<uint32_t>(v); });
}
Expected<double> ReadDouble(Reader& r) {
  return ReadFullBE(r, 8).map([](uint64_t v) { return std::bit_cast<double>(v); });
}

void WriteByte(std::vector<uint8_t>& w, uint8_t b) { w.push_back(b); }
void WriteU16(std::vector<uint8_t>& w, uint16_t v) {
  w.push_back(static_cast<uint8_t>(v >> 8));
  w.push_back(static_cast<uint8_t>(v));
}
void WriteU32(std::vector<uint8_t>& w, uint32_t v) {
  // `s` is signed so that it can drop below 0 and end the loop.
  for (int s = 24; s >= 0; s -= 8) w.push_back(static_cast<uint8_t>(v >> s));
}
void WriteDouble(std::vector<uint8_t>& w, double d) {
  uint64_t v = std::bit_cast<uint64_t>(d);
  for (int s = 56; s >= 0; s -= 8) w.push_back(static_cast<uint8_t>(v >> s));
}
void WriteRaw(std::vector<uint8_t>& w, std::span<const uint8_t> b) {
  w.insert(w.end(), b.begin(), b.end());
}

}  // namespace corvex::relay::media::amf
