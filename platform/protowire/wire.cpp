/*
 * Splits protobuf wire data into fields. FieldReader::Next reads a key and passes its wire type to
 * ReadValue, which DecodeMessage also calls after its own checks; ReadValue then picks the varint,
 * fixed-width, length or group reader. They share one position that moves past each part read, and
 * the first error ends the read. Byte payloads are views into the input, so the input must outlive
 * them.
 */
#include "platform/protowire/wire.h"

#include "platform/protowire/table.h"

namespace corvex::protowire {

const Error kErrNegativeLength("proto: negative length found during unmarshaling");
const Error kErrUnexpectedEndGroup("proto: unexpected end of group");
// This and the three below are the kinds that the builders in table.cpp attach to their formatted
// texts.
const Error kErrIllegalWireType("proto: illegal wireType");
const Error kErrIllegalTag("proto: illegal tag");
const Error kErrEndGroupNonGroup("proto: wiretype end group for non-group");
const Error kErrWrongWireType("proto: wrong wireType");

namespace {

Status ReadFixed(std::span<const uint8_t> data, size_t* pos, size_t n, uint64_t* v) {
  // The subtraction relies on *pos <= data.size(), which holds after a successful key read;
  // otherwise it would wrap around.
  if (data.size() - *pos < n) return Fail(kErrUnexpectedEof);
  uint64_t x = 0;
  for (size_t i = 0; i < n; i++) x |= static_cast<uint64_t>(data[*pos + i]) << (8 * i);
  *pos += n;
  *v = x;
  return {};
}

Status ReadLength(std::span<const uint8_t> data, size_t* pos, std::span<const uint8_t>* out) {
  uint64_t len;
  if (auto st = ReadVarint(data, pos, &len); !st) return st;
  if (len > static_cast<uint64_t>(INT64_MAX)) return Fail(kErrNegativeLength);
  // Protobuf readers compute the end position as a signed 64-bit number; one that
  // overflows is reported as a negative length, not as running past the input.
  if (len > static_cast<uint64_t>(INT64_MAX) - *pos) return Fail(kErrNegativeLength);
  // Compare against what is left, never add to the position first: no overflow.
  if (len > data.size() - *pos) return Fail(kErrUnexpectedEof);
  *out = data.subspan(*pos, static_cast<size_t>(len));
  *pos += static_cast<size_t>(len);
  return {};
}

tl::unexpected<Error> IllegalWireType(uint64_t t) { return Fail(IllegalWireTypeError(t)); }

// Skips the inside of a group whose start key was just read; leaves *pos after the matching
// end key. Iterative: a counter stands in for recursion.
Status SkipGroup(std::span<const uint8_t> data, size_t* pos) {
  // Starts at 1 for the group already opened. A nested start and end key take it 1, 2, 1, and the
  // next end key to 0. End keys are matched by count alone, not by field number; a group left open
  // ends in ReadVarint's unexpected EOF.
  uint64_t depth = 1;
  while (true) {
    uint64_t key;
    if (auto st = ReadVarint(data, pos, &key); !st) return st;
    uint64_t t = key & 7;
    switch (t) {
      case 0: {
        uint64_t v;
        if (auto st = ReadVarint(data, pos, &v); !st) return st;
        break;
      }
      case 1:
      case 5: {
        uint64_t v;
        if (auto st = ReadFixed(data, pos, t == 1 ? 8 : 4, &v); !st) return st;
        break;
      }
      case 2: {
        std::span<const uint8_t> b;
        if (auto st = ReadLength(data, pos, &b); !st) return st;
        break;
      }
      case 3:
        depth++;
        break;
      case 4:
        if (--depth == 0) return {};
        break;
      default:
        return IllegalWireType(t);
    }
  }
}

}  // namespace

// Expects *pos just past the key. Fills either f->value or f->bytes and leaves the other as it
// was.
Status ReadValue(std::span<const uint8_t> data, size_t* pos, WireType type, Field* f) {
  switch (type) {
    case WireType::kVarint:
      return ReadVarint(data, pos, &f->value);
    case WireType::kFixed64:
      return ReadFixed(data, pos, 8, &f->value);
    case WireType::kFixed32:
      return ReadFixed(data, pos, 4, &f->value);
    case WireType::kBytes:
      return ReadLength(data, pos, &f->bytes);
    case WireType::kStartGroup: {
      size_t start = *pos;
      if (auto st = SkipGroup(data, pos); !st) return st;
      // Includes the group's closing end key, since SkipGroup stops after it.
      f->bytes = data.subspan(start, *pos - start);
      return {};
    }
    case WireType::kEndGroup:
      return {};
  }
  return IllegalWireType(static_cast<uint64_t>(type));
}

Expected<bool> FieldReader::Next(Field* f) {
  if (pos_ >= data_.size()) return false;
  size_t start = pos_;
  uint64_t key;
  if (auto st = ReadVarint(data_, &pos_, &key); !st) return Fail(st.error());
  uint64_t t = key & 7;
  if (t > 5) return IllegalWireType(t);
  f->number = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
  f->type = static_cast<WireType>(t);
  // ReadValue sets at most one of these two, so a Field reused across calls would otherwise keep
  // the previous field's data.
  f->value = 0;
  f->bytes = {};
  // An end-group key has no value and comes out as a field of its own; refusing it is left to the
  // caller.
  if (f->type != WireType::kEndGroup) {
    if (auto st = ReadValue(data_, &pos_, f->type, f); !st) return Fail(st.error());
  }
  f->raw = data_.subspan(start, pos_ - start);
  return true;
}

}  // namespace corvex::protowire
