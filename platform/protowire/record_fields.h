// Helpers that generated-style record codecs share: the sizes and back-to-front writing of
// single text fields, and the decode-side copies and merges. Whole records are encoded from
// their field lists (record_codec.h). A record type T used here has
// MergeFrom(std::span<const uint8_t>) -> Status.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/protowire/back_writer.h"
#include "platform/protowire/table.h"
#include "platform/protowire/varint.h"
#include "platform/protowire/wire.h"

namespace corvex::protowire {

// --- sizes ------------------------------------------------------------------------------

// A length-delimited field of `len` bytes; `key` is the length of its key: 1 below field
// number 16, 2 up to 2047.
inline size_t LenField(size_t len, size_t key = 1) { return key + VarintSize(len) + len; }
// A text or byte-string field, left out when empty (proto3 scalars).
template <typename T>
inline size_t StringFieldLen(const T& s) {
  return s.empty() ? 0 : LenField(s.size());
}

// --- back-to-front writing ----------------------------------------------------------------

// A text field, left out when empty.
inline void PutString(BackWriter& w, uint32_t number, const std::string& s) {
  if (!s.empty()) w.String(number, s);
}

// --- decoding -----------------------------------------------------------------------------

inline std::string ToString(std::span<const uint8_t> b) { return std::string(AsString(b)); }
inline std::vector<uint8_t> ToBytes(std::span<const uint8_t> b) {
  return std::vector<uint8_t>(b.begin(), b.end());
}
// Keeps a field the record does not know, key and all, so that it is written back as read.
inline void KeepUnknown(std::vector<uint8_t>* unknown, const Field& f) {
  unknown->insert(unknown->end(), f.raw.begin(), f.raw.end());
}
// A nested record: a second occurrence merges into the first, as protobuf does.
template <typename T>
Status MergeInto(std::optional<T>* slot, const Field& f) {
  if (!*slot) slot->emplace();
  return (*slot)->MergeFrom(f.bytes);
}
template <typename T>
Status Append(std::vector<T>* list, const Field& f) {
  list->emplace_back();
  return list->back().MergeFrom(f.bytes);
}

}  // namespace corvex::protowire
