// Field tables: the short description of one protobuf message that its codec decodes with.
//
//   constexpr FieldSpec kPublicKeyFields[] = {
//       {1, WireType::kVarint, "Type"},
//       {2, WireType::kBytes, "Data"},
//   };
//   constexpr MessageSpec kPublicKeySpec{"PublicKey", kPublicKeyFields};
//
//   DecodeMessage(bytes, kPublicKeySpec, [&](int index, const Field& f) -> Status {
//     switch (index) { case 0: ...; case 1: ...; default: keep or ignore f.raw }
//     return {};
//   });
//
// DecodeMessage reads the fields in wire order and checks, in this order, as protobuf's own
// readers do: an end-group key outside a group ("proto: <Msg>: wiretype end group for
// non-group"), a field number of zero or below ("proto: <Msg>: illegal tag N (wire type T)"),
// a known field with another wire type ("proto: wrong wireType = T for field <Name>"), then
// the value's framing. Unknown fields are handed over with index -1 and their raw bytes, so
// a codec can drop them or keep them for re-encoding.
//
// Thread safety: tables are constant; DecodeMessage is reentrant.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/protowire/wire.h"

namespace corvex::protowire {

struct FieldSpec {
  int32_t number;
  WireType type;
  std::string_view name;   // as error texts name it
  bool packed_ok = false;  // a repeated scalar that may also arrive packed (wire type 2)
};

struct MessageSpec {
  std::string_view name;
  std::span<const FieldSpec> fields;
  // The illegal-tag error prints the whole key in place of its wire type, as some codecs'
  // readers do ("illegal tag 0 (wire type 2)" becomes "... (wire type 2)" for key 2 but
  // "... (wire type 34359738370)" for a key whose field number truncates to 0).
  bool tag_error_shows_key = false;

  int Find(int32_t number) const {
    for (size_t i = 0; i < fields.size(); i++) {
      if (fields[i].number == number) return static_cast<int>(i);
    }
    return -1;
  }
};

// Builders of the typed errors above (out of line: they format).
Error EndGroupNonGroupError(std::string_view message);
Error IllegalTagError(std::string_view message, int32_t number, uint64_t wire_type);
Error WrongWireTypeError(uint64_t wire_type, std::string_view field);
Error IllegalWireTypeError(uint64_t wire_type);

// Calls on_field(int index, const Field&) -> Status for each field of `data`, in order;
// stops at the first error, its own or the callback's.
template <typename Fn>
Status DecodeMessage(std::span<const uint8_t> data, const MessageSpec& spec, Fn&& on_field) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t start = pos;
    uint64_t key;
    if (auto st = ReadVarint(data, &pos, &key); !st) return st;
    uint64_t t = key & 7;
    Field f;
    f.number = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
    if (t == 4) return Fail(EndGroupNonGroupError(spec.name));
    if (f.number <= 0) {
      return Fail(IllegalTagError(spec.name, f.number, spec.tag_error_shows_key ? key : t));
    }
    int index = spec.Find(f.number);
    if (index >= 0) {
      const FieldSpec& fs = spec.fields[index];
      bool ok = t == static_cast<uint64_t>(fs.type) ||
                (fs.packed_ok && t == static_cast<uint64_t>(WireType::kBytes));
      if (!ok) return Fail(WrongWireTypeError(t, fs.name));
    } else if (t > 5) {
      return Fail(IllegalWireTypeError(t));
    }
    f.type = static_cast<WireType>(t);
    if (auto st = ReadValue(data, &pos, f.type, &f); !st) return st;
    f.raw = data.subspan(start, pos - start);
    if (auto st = on_field(index, f); !st) return st;
  }
  return {};
}

}  // namespace corvex::protowire
