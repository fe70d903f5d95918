// The protobuf wire format: keys, wire types, fields, and skipping what a reader does not
// know. Every protobuf message of the suite is read and written on this core, each with a
// short field table (table.h) instead of generated code.
//
// A message is a sequence of fields; a field is key ‖ value where
//   key   = varint (field_number << 3 | wire_type)
//   value = varint (type 0) | 8 bytes LE (type 1) | varint length ‖ bytes (type 2)
//         | nested fields up to the matching end-group key (types 3 and 4) | 4 bytes LE (type 5).
//
// Thread safety: a FieldReader is used by one thread; the bytes it reads must stay alive and
// unchanged while it and the spans it hands out are in use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/error/error.h"
#include "platform/protowire/varint.h"

namespace corvex::protowire {

enum class WireType : uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kBytes = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

constexpr uint64_t MakeKey(uint32_t number, WireType type) {
  return (static_cast<uint64_t>(number) << 3) | static_cast<uint64_t>(type);
}

// Errors of the readers besides those of varint.h.
extern const Error kErrNegativeLength;      // "proto: negative length found during unmarshaling"
extern const Error kErrUnexpectedEndGroup;  // "proto: unexpected end of group"
extern const Error kErrIllegalWireType;     // kind of "proto: illegal wireType %d"
extern const Error kErrIllegalTag;          // kind of "proto: <Msg>: illegal tag %d (wire type %d)"
extern const Error kErrEndGroupNonGroup;    // kind of "proto: <Msg>: wiretype end group for non-group"
extern const Error kErrWrongWireType;       // kind of "proto: wrong wireType = %d for field <Name>"

// One field as read from the wire.
struct Field {
  int32_t number = 0;  // as protobuf readers compute it: the key shifted right by 3, as int32
  WireType type = WireType::kVarint;
  uint64_t value = 0;               // varint, fixed64 and fixed32 values
  std::span<const uint8_t> bytes;   // length-delimited payload; for a group, its inner fields
  std::span<const uint8_t> raw;     // the whole field, key included, for keeping unknown fields
};

// Reads the fields of one message in order. Next() returns true with the next field, false
// at the clean end of the input, or an error. Groups (wire type 3) are read whole, to the
// matching end-group key, iteratively: nesting depth costs no stack. A top-level end-group key
// (wire type 4) is returned as a field for the caller to reject; wire types 6 and 7 are
// errors. FieldReader checks only the framing; DecodeMessage (table.h) adds the checks of a
// message's field table. After an error the reader must not be used again.
class FieldReader {
 public:
  explicit FieldReader(std::span<const uint8_t> data) : data_(data) {}

  Expected<bool> Next(Field* f);
  size_t position() const { return pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Reads one value of `type` at data[*pos] (the key already read), advancing *pos past it and
// filling value/bytes of *f. Groups are skipped to their matching end key; `number` is not
// compared with the end key's, as protobuf readers do not.
Status ReadValue(std::span<const uint8_t> data, size_t* pos, WireType type, Field* f);

// Calls fn(uint64_t) for each varint of a packed repeated field's payload.
template <typename Fn>
Status ForEachPackedVarint(std::span<const uint8_t> payload, Fn&& fn) {
  size_t pos = 0;
  while (pos < payload.size()) {
    uint64_t v;
    if (auto st = ReadVarint(payload, &pos, &v); !st) return st;
    fn(v);
  }
  return {};
}

inline std::string_view AsString(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace corvex::protowire
