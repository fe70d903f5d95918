// Encoder: writes values in AMF0 or AMF3 into a growing byte buffer.
//
// AMF0 picks the marker by the value's kind: null 05, boolean 01, every integer and float
// as a number (00, a double), strings up to 65,535 bytes with 02 and longer ones with 0C,
// Object 03 ... 00 00 09, Array (and a byte array, as numbers) 0A. Typed objects and dates
// are refused. AMF3 writes every string, object and trait inline (no references), with
// sealed object members in ascending byte order of their names.
//
// Operations return the number of bytes written. On failure the buffer may hold a partial
// value; callers drop it.
//
// Thread safety: the Encoder has no state; one instance may serve every thread.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/error/error.h"
#include "relay/media/amf/value.h"

namespace corvex::relay::media::amf {

class Encoder {
 public:
  // One value of `version` (0 or 3); any other: "encode amf: unsupported version %d".
  Expected<size_t> Encode(std::vector<uint8_t>& w, const Value& v, uint8_t version) const;
  // Each value in order; stops at the first failure. Gives the bytes written in all.
  Expected<size_t> EncodeBatch(std::vector<uint8_t>& w, uint8_t version,
                               const std::vector<Value>& values) const;

  Expected<size_t> EncodeAmf0(std::vector<uint8_t>& w, const Value& v) const;
  Expected<size_t> EncodeAmf3(std::vector<uint8_t>& w, const Value& v) const;

  // AMF0 per-kind writers: with `marker` set they write the marker first.
  size_t EncodeAmf0Null(std::vector<uint8_t>& w, bool marker) const;
  size_t EncodeAmf0Undefined(std::vector<uint8_t>& w, bool marker) const;
  size_t EncodeAmf0Unsupported(std::vector<uint8_t>& w, bool marker) const;
  size_t EncodeAmf0Number(std::vector<uint8_t>& w, double d, bool marker) const;
  size_t EncodeAmf0Boolean(std::vector<uint8_t>& w, bool b, bool marker) const;
  size_t EncodeAmf0String(std::vector<uint8_t>& w, const std::string& s, bool marker) const;
  size_t EncodeAmf0LongString(std::vector<uint8_t>& w, const std::string& s, bool marker) const;
  Expected<size_t> EncodeAmf0Object(std::vector<uint8_t>& w, const Object& o, bool marker) const;
  Expected<size_t> EncodeAmf0EcmaArray(std::vector<uint8_t>& w, const Object& o, bool marker) const;
  Expected<size_t> EncodeAmf0StrictArray(std::vector<uint8_t>& w, const Array& a,
                                         bool marker) const;
  size_t EncodeAmf0Amf3Marker(std::vector<uint8_t>& w) const;

  // AMF3 per-kind writers, in the same manner.
  // The single-byte kinds: their marker (0, 1, 2, 3) when `marker` is set, else nothing.
  size_t EncodeAmf3Undefined(std::vector<uint8_t>& w, bool marker) const;
  size_t EncodeAmf3Null(std::vector<uint8_t>& w, bool marker) const;
  size_t EncodeAmf3False(std::vector<uint8_t>& w, bool marker) const;
  size_t EncodeAmf3True(std::vector<uint8_t>& w, bool marker) const;
  Expected<size_t> EncodeAmf3Integer(std::vector<uint8_t>& w, uint32_t u29, bool marker) const;
  size_t EncodeAmf3Double(std::vector<uint8_t>& w, double d, bool marker) const;
  Expected<size_t> EncodeAmf3String(std::vector<uint8_t>& w, const std::string& s,
                                    bool marker) const;
  size_t EncodeAmf3Date(std::vector<uint8_t>& w, Date d, bool marker) const;
  Expected<size_t> EncodeAmf3Array(std::vector<uint8_t>& w, const Array& a, bool marker) const;
  Expected<size_t> EncodeAmf3Object(std::vector<uint8_t>& w, const TypedObject& o,
                                    bool marker) const;
  Expected<size_t> EncodeAmf3ByteArray(std::vector<uint8_t>& w, const std::vector<uint8_t>& b,
                                       bool marker) const;

 private:
  Expected<size_t> EncodeAmf0ObjectBody(std::vector<uint8_t>& w, const Object& o) const;
  Expected<size_t> EncodeAmf3Uint29(std::vector<uint8_t>& w, uint32_t v) const;
  Expected<size_t> EncodeAmf3Utf8(std::vector<uint8_t>& w, const std::string& s) const;
};

}  // namespace corvex::relay::media::amf
