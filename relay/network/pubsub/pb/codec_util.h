// The helpers both pubsub schemas' decoders share (rpc_codec.cpp, trace_codec.cpp), on top of
// protowire's record helpers: short names and the low 32 bits of int32 and enum fields.
// Their encoders come from the records' field lists (platform/protowire/record_codec.h).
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

using protowire::Append;
using protowire::MergeInto;
using protowire::ToBytes;
using protowire::ToString;
inline int32_t Low32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
inline void Keep(Bytes* unknown, const Field& f) { protowire::KeepUnknown(unknown, f); }

}  // namespace corvex::relay::network::pubsub::pb::codec
