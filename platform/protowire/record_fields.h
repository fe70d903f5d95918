// Helpers that generated-style record codecs share: the sizes of length-delimited fields,
// back-to-front writers of nested records and repeated fields, and the decode-side copies
// and merges. A record type T used here has Size(), WriteBack(BackWriter&) and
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
// Repeated strings or byte strings.
template <typename T>
inline size_t ListLen(const std::vector<T>& list) {
  size_t n = 0;
  for (const auto& v : list) n += LenField(v.size());
  return n;
}
template <typename T>
inline size_t OptRecordLen(const std::optional<T>& r, size_t key = 1) {
  return r ? LenField(r->Size(), key) : 0;
}
template <typename T>
inline size_t RecordsLen(const std::vector<T>& list) {
  size_t n = 0;
  for (const auto& r : list) n += LenField(r.Size());
  return n;
}

// --- back-to-front writing ----------------------------------------------------------------

// A text field, left out when empty.
inline void PutString(BackWriter& w, uint32_t number, const std::string& s) {
  if (!s.empty()) w.String(number, s);
}
// A byte-string field, left out when empty.
inline void PutByteString(BackWriter& w, uint32_t number, const std::vector<uint8_t>& b) {
  if (!b.empty()) w.Bytes(number, b);
}
// Repeated strings or byte strings, written last to first so that they read first to last.
template <typename T>
inline void PutList(BackWriter& w, uint32_t number, const std::vector<T>& list) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    w.Raw({reinterpret_cast<const uint8_t*>(it->data()), it->size()});
    w.LengthAndKey(number, it->size());
  }
}
template <typename T>
inline void PutRecord(BackWriter& w, uint32_t number, const T& r) {
  size_t mark = w.written();
  r.WriteBack(w);
  w.LengthAndKey(number, w.written() - mark);
}
template <typename T>
inline void PutOptRecord(BackWriter& w, uint32_t number, const std::optional<T>& r) {
  if (r) PutRecord(w, number, *r);
}
template <typename T>
inline void PutRecords(BackWriter& w, uint32_t number, const std::vector<T>& list) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) PutRecord(w, number, *it);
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
