// Varints: the base-128 integers of protobuf and of the multiformats "unsigned varint".
//
// Both formats put seven value bits in each byte, least significant group first, with the
// high bit meaning "another byte follows". They differ only in what a reader accepts:
//   * protobuf: up to ten bytes, non-minimal forms allowed (ParseVarint);
//   * unsigned varint: the shortest form only, at most nine bytes, so values below 2^63
//     (ReadUvarint). Length prefixes of peer-to-peer frames are read this way.
// Writers always produce the shortest form, which is valid for both.
//
// Thread safety: pure functions.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/error/eof.h"
#include "platform/error/error.h"

namespace corvex::protowire {

inline constexpr size_t kMaxVarintBytes = 10;
inline constexpr size_t kMaxUvarintBytes = 9;

// Errors of the readers below; compare with Error::Is.
using corvex::kErrUnexpectedEof;         // "unexpected EOF"
extern const Error kErrIntOverflow;      // "proto: integer overflow"
extern const Error kErrNotMinimal;       // "varint not minimally encoded"
extern const Error kErrUvarintTooLarge;  // "varints larger than uint63 not supported"

// Bytes needed for v.
constexpr size_t VarintSize(uint64_t v) {
  return 1 + static_cast<size_t>(63 - std::countl_zero(v | 1)) / 7;
}

// Writes v at p, which must have VarintSize(v) bytes of room; returns the end.
inline uint8_t* PutVarint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

inline void AppendVarint(std::vector<uint8_t>* out, uint64_t v) {
  uint8_t buf[kMaxVarintBytes];
  uint8_t* end = PutVarint(buf, v);
  out->insert(out->end(), buf, end);
}

// Reads a protobuf varint from [p, end). Returns the number of bytes used (1..10), 0 when the
// input ends inside the varint, or -1 when ten bytes all carry the continuation bit. Bits
// beyond the 64th are dropped, as protobuf readers do.
inline int ParseVarint(const uint8_t* p, const uint8_t* end, uint64_t* v) {
  if (p < end && *p < 0x80) {  // the common one-byte case
    *v = *p;
    return 1;
  }
  uint64_t x = 0;
  for (int i = 0; i < static_cast<int>(kMaxVarintBytes); i++) {
    if (p + i >= end) return 0;
    uint8_t b = p[i];
    x |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      *v = x;
      return i + 1;
    }
  }
  return -1;
}

// Reads a protobuf varint at in[*pos], advancing *pos. Errors: kErrUnexpectedEof,
// kErrIntOverflow.
Status ReadVarint(std::span<const uint8_t> in, size_t* pos, uint64_t* v);

// Reads a multiformats unsigned varint at in[*pos], advancing *pos. Errors:
// kErrUnexpectedEof, kErrNotMinimal, kErrUvarintTooLarge.
Status ReadUvarint(std::span<const uint8_t> in, size_t* pos, uint64_t* v);

}  // namespace corvex::protowire
