// CheckTableEntry: whether a codec's encoder writes each field of a table with the table's
// number and wire type.
//
// For each field of the table it decodes a message holding only that field (varint 1, fixed
// values 1, or the length-delimited payload "z\0", which reads as an empty field 15 in any
// nested record), encodes the record again and reads the encoding back: exactly one field must
// come out, with the table's number and its wire type (wire type 2 also for a field that may
// arrive packed). The result lists every mismatch, one line each, empty when none.
#pragma once

#include <string>
#include <vector>

#include "platform/protowire/table_list.h"
#include "platform/protowire/varint.h"
#include "platform/protowire/wire.h"

namespace corvex::protowire::testutil {

// A message holding one field of `fs` with a value that any record of its type keeps.
inline std::vector<uint8_t> OneFieldMessage(const FieldSpec& fs) {
  std::vector<uint8_t> out;
  auto varint = [&](uint64_t v) { AppendVarint(&out, v); };
  varint(MakeKey(static_cast<uint32_t>(fs.number), fs.type));
  switch (fs.type) {
    case WireType::kVarint:
      varint(1);
      break;
    case WireType::kFixed64:
      out.insert(out.end(), {1, 0, 0, 0, 0, 0, 0, 0});
      break;
    case WireType::kFixed32:
      out.insert(out.end(), {1, 0, 0, 0});
      break;
    default:
      // Field 15 of wire type 2, empty: text, bytes, and a record of any type alike.
      varint(2);
      out.insert(out.end(), {0x7a, 0x00});
      break;
  }
  return out;
}

inline std::vector<std::string> CheckTableEntry(const TableEntry& e) {
  std::vector<std::string> out;
  auto where = [&](const FieldSpec& fs) {
    return std::string(e.spec->name) + "." + std::string(fs.name) + " (" +
           std::to_string(fs.number) + ")";
  };
  for (const FieldSpec& fs : e.spec->fields) {
    auto in = OneFieldMessage(fs);
    auto encoded = e.reencode(in);
    if (!encoded) {
      out.push_back(where(fs) + ": decoding failed: " + encoded.error().message());
      continue;
    }
    FieldReader reader(*encoded);
    std::vector<Field> fields;
    Field f;
    while (true) {
      auto more = reader.Next(&f);
      if (!more) {
        out.push_back(where(fs) + ": its encoding does not read back: " + more.error().message());
        break;
      }
      if (!*more) break;
      fields.push_back(f);
    }
    if (fields.size() != 1) {
      out.push_back(where(fs) + ": encoded as " + std::to_string(fields.size()) + " fields");
      continue;
    }
    const Field& got = fields[0];
    bool type_ok = got.type == fs.type || (fs.packed_ok && got.type == WireType::kBytes);
    if (got.number != fs.number || !type_ok) {
      out.push_back(where(fs) + ": written as field " + std::to_string(got.number) +
                    " with wire type " + std::to_string(static_cast<int>(got.type)) +
                    " (the table: field " + std::to_string(fs.number) + ", wire type " +
                    std::to_string(static_cast<int>(fs.type)) + ")");
    }
  }
  return out;
}

}  // namespace corvex::protowire::testutil
