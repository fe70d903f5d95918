// The helpers both pubsub schemas' codecs share (rpc_codec.cpp, trace_codec.cpp): field
// sizes, back-to-front writers of optional and repeated fields, and the decode-side copies.
// Internal to this folder; the records' own headers are the public face.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/protowire/back_writer.h"
#include "platform/protowire/table.h"
#include "platform/protowire/varint.h"
#include "platform/protowire/wire.h"

namespace corvex::relay::network::pubsub::pb {
using Bytes = std::vector<uint8_t>;
}  // namespace corvex::relay::network::pubsub::pb

namespace corvex::relay::network::pubsub::pb::codec {

using protowire::BackWriter;
using protowire::Field;
using protowire::VarintSize;
using protowire::WireType;

inline constexpr WireType kV = WireType::kVarint;
inline constexpr WireType kB = WireType::kBytes;

// --- sizes ---------------------------------------------------------------------------

// `key` is the length of the field's key: 1 below field number 16, 2 up to 2047.
inline size_t LenField(size_t len, size_t key = 1) { return key + VarintSize(len) + len; }
template <typename T>
inline size_t OptLen(const std::optional<T>& v) {
  return v ? LenField(v->size()) : 0;
}
template <typename T>
inline size_t ListLen(const std::vector<T>& list) {
  size_t n = 0;
  for (const auto& v : list) n += LenField(v.size());
  return n;
}
template <typename T>
inline size_t RecordsLen(const std::vector<T>& list) {
  size_t n = 0;
  for (const auto& r : list) n += LenField(r.Size());
  return n;
}
// int32 and enums go on the wire sign-extended to 64 bits.
inline uint64_t SignExtend(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }
inline size_t OptInt32(const std::optional<int32_t>& v) {
  return v ? 1 + VarintSize(SignExtend(*v)) : 0;
}
template <typename E>
inline size_t OptEnum(const std::optional<E>& v) {
  return v ? 1 + VarintSize(SignExtend(static_cast<int32_t>(*v))) : 0;
}

// --- back-to-front writing -------------------------------------------------------------

template <typename T>
inline void PutOpt(BackWriter& w, uint32_t number, const std::optional<T>& v) {
  if (!v) return;
  w.Raw({reinterpret_cast<const uint8_t*>(v->data()), v->size()});
  w.LengthAndKey(number, v->size());
}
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
inline void PutRecords(BackWriter& w, uint32_t number, const std::vector<T>& list) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) PutRecord(w, number, *it);
}
inline void PutOptInt32(BackWriter& w, uint32_t number, const std::optional<int32_t>& v) {
  if (v) w.Varint(number, SignExtend(*v));
}

// --- decoding ---------------------------------------------------------------------------

inline std::string ToString(std::span<const uint8_t> b) {
  return std::string(protowire::AsString(b));
}
inline Bytes ToBytes(std::span<const uint8_t> b) { return Bytes(b.begin(), b.end()); }
inline int32_t Low32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
inline void Keep(Bytes* unknown, const Field& f) {
  unknown->insert(unknown->end(), f.raw.begin(), f.raw.end());
}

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

}  // namespace corvex::relay::network::pubsub::pb::codec
