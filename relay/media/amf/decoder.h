// Decoder: the state of one AMF decoding stream (one per RTMP connection).
//
// AMF0 keeps no state. AMF3 keeps three reference tables (strings, objects, traits)
// that only grow: they hold for every AMF3 value this decoder reads, across switches from
// AMF0 and across the messages of one connection. A reference beyond its table is an
// error, never a read out of range.
//
// Objects and arrays nest at most kMaxDepth containers deep, counting what a reference
// brings in; deeper input fails with kErrDepth0 / kErrDepth3 and ends only that decode.
// String values and containers taken from a table share the table's node. Object keys are
// copied, and one top-level value may copy at most kMaxKeyExpansion bytes of keys out of
// the tables, so a few bytes of references cannot grow into gigabytes.
//
// Errors are values with fixed texts; inner failures are carried in the outer text. The
// bare kErrEof (io.h) before a top-level value is the clean end of a batch.
//
// Thread safety: a Decoder belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "relay/media/amf/io.h"
#include "relay/media/amf/value.h"

namespace corvex::relay::media::amf {

// AMF versions.
inline constexpr uint8_t kAmf0 = 0;
inline constexpr uint8_t kAmf3 = 3;

// Containers may nest this deep; one more level fails.
inline constexpr int kMaxDepth = 64;
extern const Error kErrDepth0;  // "decode amf0: maximum nesting depth exceeded"
extern const Error kErrDepth3;  // "amf3 decode: maximum nesting depth exceeded"
inline constexpr size_t kMaxKeyExpansion = size_t{16} << 20;
extern const Error kErrExpansion;  // "amf3 decode: references expand beyond 16777216 bytes"

// An AMF3 trait: class name, flags and sealed property names in the order read.
struct Trait {
  std::string type;
  bool externalizable = false;
  bool dynamic = false;
  std::vector<std::string> properties;
};

class Decoder;
// Reads one externalizable object's body.
using ExternalHandler = std::function<Expected<Value>(Decoder&, Reader&)>;

class Decoder {
 public:
  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // One value of `version` (0 or 3); any other version: "decode amf: unsupported version %d".
  Expected<Value> Decode(Reader& r, uint8_t version);

  struct Batch {
    std::vector<Value> values;  // every value decoded before `error`
    Error error;                // always set; the bare kErrEof means a clean end
  };
  // Decodes values until one fails.
  Batch DecodeBatch(Reader& r, uint8_t version);

  Expected<Value> DecodeAmf0(Reader& r);
  Expected<Value> DecodeAmf3(Reader& r);

  // AMF0 per-kind readers: with check set they first demand their marker.
  Expected<Value> DecodeAmf0Number(Reader& r, bool check);
  Expected<Value> DecodeAmf0Boolean(Reader& r, bool check);
  Expected<Value> DecodeAmf0String(Reader& r, bool check);
  Expected<Value> DecodeAmf0Object(Reader& r, bool check);
  Expected<Value> DecodeAmf0EcmaArray(Reader& r, bool check);
  Expected<Value> DecodeAmf0StrictArray(Reader& r, bool check);
  Expected<Value> DecodeAmf0Date(Reader& r, bool check);
  Expected<Value> DecodeAmf0LongString(Reader& r, bool check);
  Expected<Value> DecodeAmf0XmlDocument(Reader& r, bool check);
  Expected<Value> DecodeAmf0TypedObject(Reader& r, bool check);
  // Null, undefined and unsupported have no body; each reads as the null value.
  Expected<Value> DecodeAmf0Null(Reader& r, bool check);
  Expected<Value> DecodeAmf0Undefined(Reader& r, bool check);
  Expected<Value> DecodeAmf0Unsupported(Reader& r, bool check);

  // AMF3 per-kind readers, in the same manner. Undefined and null read as the null
  // value, false and true as booleans; none of the four has a body.
  Expected<Value> DecodeAmf3Undefined(Reader& r, bool check);
  Expected<Value> DecodeAmf3Null(Reader& r, bool check);
  Expected<Value> DecodeAmf3False(Reader& r, bool check);
  Expected<Value> DecodeAmf3True(Reader& r, bool check);
  Expected<Value> DecodeAmf3Integer(Reader& r, bool check);
  Expected<Value> DecodeAmf3Double(Reader& r, bool check);
  Expected<Value> DecodeAmf3String(Reader& r, bool check);
  Expected<Value> DecodeAmf3Xml(Reader& r, bool check);  // takes marker 7 or 11
  Expected<Value> DecodeAmf3Date(Reader& r, bool check);
  Expected<Value> DecodeAmf3Array(Reader& r, bool check);
  Expected<Value> DecodeAmf3Object(Reader& r, bool check);
  Expected<Value> DecodeAmf3ByteArray(Reader& r, bool check);

  // Files a handler for an externalizable class name, replacing an earlier one.
  void RegisterExternalHandler(const std::string& class_name, ExternalHandler h);

  // The tables, for inspection.
  const std::vector<Value>& string_refs() const { return string_refs_; }
  const std::vector<Value>& object_refs() const { return object_refs_; }
  size_t trait_count() const { return trait_refs_.size(); }

 private:
  // Scoped entry into one more container level; ok() is false when that would pass
  // kMaxDepth, and then nothing is entered.
  class DepthGuard {
   public:
    explicit DepthGuard(Decoder& d) : d_(d), ok_(d.depth_ < kMaxDepth) {
      if (ok_) d_.depth_++;
    }
    ~DepthGuard() {
      if (ok_) d_.depth_--;
    }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    bool ok() const { return ok_; }

   private:
    Decoder& d_;
    bool ok_;
  };

  Expected<std::string> ReadAmf0StringBody(Reader& r);
  Expected<Object> ReadAmf0ObjectBody(Reader& r);

  Expected<uint32_t> DecodeU29(Reader& r);
  struct RefHeader {
    bool is_ref;
    uint32_t payload;
  };
  Expected<RefHeader> DecodeReferenceInt(Reader& r);
  Expected<Value> ReadAmf3StringBody(Reader& r);
  // A string body as a key or name: a copy, charged to the expansion budget.
  Expected<std::string> ReadAmf3Key(Reader& r);
  Status Charge(size_t n);
  Expected<const Value*> ObjectRef(uint32_t index);
  Status CheckRefDepth(const Value& v);

  Status ReadFlags(Reader& r, std::vector<uint8_t>& flags);
  Status DecodeExternal(Reader& r, Object& obj,
                        const std::vector<std::vector<std::string>>& field_sets);
  Status DecodeAbstractMessage(Reader& r, Object& obj);
  Status DecodeAsyncMessage(Reader& r, Object& obj);
  Status DecodeAcknowledgeMessage(Reader& r, Object& obj);

  int depth_ = 0;
  size_t key_bytes_ = 0;  // copied in the current top-level value
  std::vector<Value> string_refs_;
  std::vector<Value> object_refs_;
  std::vector<std::shared_ptr<const Trait>> trait_refs_;
  std::map<std::string, ExternalHandler, std::less<>> external_handlers_;
};

}  // namespace corvex::relay::media::amf
