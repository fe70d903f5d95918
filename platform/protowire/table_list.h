// TableEntry: a message's field table beside the record type that decodes with it, so that a
// check can run over every table of a codec without knowing its records.
//
// A codec lists its tables once (each relay codec's FieldTables()); the check of
// table_check_test_util.h decodes a message that holds one field of the table, encodes the
// record again through Size and WriteBack, and compares the field number and wire type that
// come out with the table's. A field number typed differently in the table and in WriteBack
// shows there.
//
// Thread safety: entries are constant; Reencode is reentrant.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/error/error.h"
#include "platform/protowire/back_writer.h"
#include "platform/protowire/table.h"

namespace corvex::protowire {

struct TableEntry {
  const MessageSpec* spec;
  // Decodes `in` as the table's record and gives the record's encoding.
  Expected<std::vector<uint8_t>> (*reencode)(std::span<const uint8_t> in);
};

// T has Unmarshal(std::span<const uint8_t>) -> Status, Size() and WriteBack(BackWriter&).
template <typename T>
Expected<std::vector<uint8_t>> Reencode(std::span<const uint8_t> in) {
  T record;
  if (auto st = record.Unmarshal(in); !st) return Fail(st.error());
  std::vector<uint8_t> out(record.Size());
  BackWriter w(out);
  record.WriteBack(w);
  if (w.written() != out.size()) return Fail(Error("Size and WriteBack disagree"));
  return out;
}

}  // namespace corvex::protowire
