// The helpers both pubsub schemas' codecs share (rpc_codec.cpp, trace_codec.cpp), on top of
// protowire's record helpers: optional scalar fields, sign extension and short names.
// Internal to this folder; the records' own headers are the public face.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/protowire/record_fields.h"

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

using protowire::LenField;
using protowire::ListLen;
using protowire::OptRecordLen;
using protowire::PutList;
using protowire::PutOptRecord;
using protowire::PutRecord;
using protowire::PutRecords;
using protowire::RecordsLen;
template <typename T>
inline size_t OptLen(const std::optional<T>& v) {
  return v ? LenField(v->size()) : 0;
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
inline void PutOptInt32(BackWriter& w, uint32_t number, const std::optional<int32_t>& v) {
  if (v) w.Varint(number, SignExtend(*v));
}

// --- decoding ---------------------------------------------------------------------------

using protowire::Append;
using protowire::MergeInto;
using protowire::ToBytes;
using protowire::ToString;
inline int32_t Low32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
inline void Keep(Bytes* unknown, const Field& f) { protowire::KeepUnknown(unknown, f); }

}  // namespace corvex::relay::network::pubsub::pb::codec
