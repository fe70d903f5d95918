/*
 * Reads the two varint forms at a position in a buffer: the protobuf one through ParseVarint, the
 * stricter unsigned one byte by byte. Both move *pos only on success.
 */
#include "platform/protowire/varint.h"

namespace corvex::protowire {

const Error kErrIntOverflow("proto: integer overflow");
const Error kErrNotMinimal("varint not minimally encoded");
const Error kErrUvarintTooLarge("varints larger than uint63 not supported");

Status ReadVarint(std::span<const uint8_t> in, size_t* pos, uint64_t* v) {
  if (*pos > in.size()) return Fail(kErrUnexpectedEof);
  int n = ParseVarint(in.data() + *pos, in.data() + in.size(), v);
  if (n == 0) return Fail(kErrUnexpectedEof);
  if (n < 0) return Fail(kErrIntOverflow);
  *pos += static_cast<size_t>(n);
  return {};
}

Status ReadUvarint(std::span<const uint8_t> in, size_t* pos, uint64_t* v) {
  uint64_t x = 0;
  for (size_t i = 0;; i++) {
    // Nine bytes carry 9 * 7 = 63 bits. Testing this before the end of input makes nine
    // continuation bytes too large, not truncated, even when nothing follows them.
    if (i == kMaxUvarintBytes) return Fail(kErrUvarintTooLarge);
    if (*pos + i >= in.size()) return Fail(kErrUnexpectedEof);
    uint8_t b = in[*pos + i];
    x |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      // A last byte of zero adds nothing, so a shorter form existed.
      if (b == 0 && i > 0) return Fail(kErrNotMinimal);
      *pos += i + 1;
      *v = x;
      return {};
    }
  }
}

}  // namespace corvex::protowire
