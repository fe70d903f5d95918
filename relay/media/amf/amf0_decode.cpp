// AMF0 decoding: the marker table, object bodies and the version dispatch.
#include <fmt/format.h>

#include "relay/media/amf/decoder.h"

namespace corvex::relay::media::amf {

// Enclosing containers put their own text in front of an error on its way out, so callers should
// match these limits with Is() and not by comparing messages.
const Error kErrDepth0("decode amf0: maximum nesting depth exceeded");
const Error kErrDepth3("amf3 decode: maximum nesting depth exceeded");
const Error kErrExpansion("amf3 decode: references expand beyond 16777216 bytes");

namespace {

// Type bytes that precede a value. kObjectEnd has no case in DecodeAmf0 and is refused there; it
// is accepted only where ReadAmf0ObjectBody expects it.
enum Amf0Marker : uint8_t {
  kNumber = 0,
  kBoolean = 1,
  kString = 2,
  kObject = 3,
  kMovieClip = 4,
  kNull = 5,
  kUndefined = 6,
  kReference = 7,
  kEcmaArray = 8,
  kObjectEnd = 9,
  kStrictArray = 10,
  kDate = 11,
  kLongString = 12,
  kUnsupported = 13,
  kRecordSet = 14,
  kXmlDocument = 15,
  kTypedObject = 16,
  kAvmPlus = 17,
};

std::string ToString(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

}  // namespace

// The version picks the format of the outermost value only: version 0 input can still hold AMF3
// values behind the kAvmPlus marker.
Expected<Value> Decoder::Decode(Reader& r, uint8_t version) {
  if (version == kAmf0) return DecodeAmf0(r);
  if (version == kAmf3) return DecodeAmf3(r);
  return Fail(fmt::format("decode amf: unsupported version {}", version));
}

// Only an error ends the loop, so error is always set on return, also after a complete read.
// Callers tell a normal end by comparing it with the end-of-input error; the values decoded before
// it are kept either way.
Decoder::Batch Decoder::DecodeBatch(Reader& r, uint8_t version) {
  Batch out;
  for (;;) {
    auto v = Decode(r, version);
    if (!v) {
      out.error = v.error();
      return out;
    }
    out.values.push_back(std::move(*v));
  }
}

Expected<Value> Decoder::DecodeAmf0(Reader& r) {
  // Depth 0 means an outermost value, which starts with a fresh budget for key bytes. Nested calls
  // come in at a higher depth and go on using the same budget.
  if (depth_ == 0) key_bytes_ = 0;
  auto m = ReadMarker(r);
  if (!m) return Fail(m.error());
  switch (*m) {
    case kNumber:
      return DecodeAmf0Number(r, false);
    case kBoolean:
      return DecodeAmf0Boolean(r, false);
    case kString:
      return DecodeAmf0String(r, false);
    case kObject:
      return DecodeAmf0Object(r, false);
    case kMovieClip:
      return Fail("decode amf0: unsupported type movieclip");
    case kNull:
      return DecodeAmf0Null(r, false);
    case kUndefined:
      return DecodeAmf0Undefined(r, false);
    case kUnsupported:
      return DecodeAmf0Unsupported(r, false);
    case kReference:
      return Fail("decode amf0: unsupported type reference");
    case kEcmaArray:
      return DecodeAmf0EcmaArray(r, false);
    case kStrictArray:
      return DecodeAmf0StrictArray(r, false);
    case kDate:
      return DecodeAmf0Date(r, false);
    case kLongString:
      return DecodeAmf0LongString(r, false);
    case kRecordSet:
      return Fail("decode amf0: unsupported type recordset");
    case kXmlDocument:
      return DecodeAmf0XmlDocument(r, false);
    case kTypedObject:
      return DecodeAmf0TypedObject(r, false);
    // Only this one value is AMF3; the caller then goes on in AMF0. The depth count is shared, so
    // mixing the formats does not gain extra nesting.
    case kAvmPlus:
      return DecodeAmf3(r);
    default:
      return Fail(fmt::format("decode amf0: unsupported type {}", *m));
  }
}

// In this family, check is false when the caller has already consumed the marker, as DecodeAmf0
// has. With true, the method reads the marker itself and fails unless it is the expected one.
Expected<Value> Decoder::DecodeAmf0Null(Reader& r, bool check) {
  if (auto s = AssertMarker(r, check, kNull); !s) return Fail(s.error());
  return Value();
}

Expected<Value> Decoder::DecodeAmf0Undefined(Reader& r, bool check) {
  if (auto s = AssertMarker(r, check, kUndefined); !s) return Fail(s.error());
  return Value();
}

Expected<Value> Decoder::DecodeAmf0Unsupported(Reader& r, bool check) {
  if (auto s = AssertMarker(r, check, kUnsupported); !s) return Fail(s.error());
  return Value();
}

Expected<Value> Decoder::DecodeAmf0Number(Reader& r, bool check) {
  if (auto s = AssertMarker(r, check, kNumber); !s) return Fail(s.error());
  auto d = ReadDouble(r);
  if (!d) return Fail(WrapText(d.error(), "amf0 decode: unable to read number: "));
  return Value(*d);
}

// Strict on purpose of the format: only bytes 0 and 1 are booleans, so 01 02 is an error and not
// true.
Expected<Value> Decoder::DecodeAmf0Boolean(Reader& r, bool check) {
  if (auto s = AssertMarker(r, check, kBoolean); !s) return Fail(s.error());
  auto b = ReadBytes(r, 1);
  if (!b) return Fail(b.error());
  uint8_t v = (*b)[0];
  if (v == 0) return Value(false);
  if (v == 1) return Value(true);
  return Fail(fmt::format("decode amf0: unexpected value {} for boolean", v));
}

// Reads a 16-bit length and that many bytes, with no marker in front. String values, object keys
// and class names share this form.
Expected<std::string> Decoder::ReadAmf0StringBody(Reader& r) {
  auto len = ReadU16(r);
  if (!len) return Fail(WrapText(len.error(), "decode amf0: unable to decode string length: "));
  // An empty string needs no bytes after its length, so it can be the last thing in the input.
  if (*len == 0) return std::string();
  auto b = ReadBytes(r, *len);
  if (!b) return Fail(WrapText(b.error(), "decode amf0: unable to decode string value: "));
  return ToString(*b);
}

Expected<Value> Decoder::DecodeAmf0String(Reader& r, bool check) {
  if (auto s = AssertMarker(r, check, kString); !s) return Fail(s.error());
  auto str = ReadAmf0StringBody(r);
  if (!str) return Fail(str.error());
  return Value(std::move(*str));
}

Expected<Value> Decoder::DecodeAmf0LongString(Reader& r, bool check) {
  if (auto s = AssertMarker(r, check, kLongString); !s) return Fail(s.error());
  auto len = ReadU32(r);
  if (!len) {
    return Fail(WrapText(len.error(), "decode amf0: unable to decode long string length: "));
  }
  if (*len == 0) return Value(std::string());
  auto b = ReadBytes(r, *len);
  if (!b) return Fail(WrapText(b.error(), "decode amf0: unable to decode long string value: "));
  return Value(ToString(*b));
}

Expected<Value> Decoder::DecodeAmf0XmlDocument(Reader& r, bool check) {
  if (auto s = AssertMarker(r, check, kXmlDocument); !s) return Fail(s.error());
  // Past its marker an XML document is laid out like a long string. There is no second marker to
  // test, hence false; the result is a plain string value.
  return DecodeAmf0LongString(r, false);
}

// Reads key and value pairs up to an empty key, then requires the end marker. For example 0001 61
// 05 0000 09 gives one entry, "a" with null. Objects, ECMA arrays and typed objects all use it.
Expected<Object> Decoder::ReadAmf0ObjectBody(Reader& r) {
  // The guard holds one nesting level until return, so it covers the recursive DecodeAmf0 calls
  // below.
  DepthGuard guard(*this);
  if (!guard.ok()) return Fail(kErrDepth0);
  Object obj;
  for (;;) {
    auto key = ReadAmf0StringBody(r);
    if (!key) return Fail(key.error());
    // The empty key is the terminator, so a member with an empty name cannot occur in the result.
    if (key->empty()) break;
    auto v = DecodeAmf0(r);
    if (!v) return Fail(WrapText(v.error(), "decode amf0: unable to decode object value: "));
    // A repeated key overwrites the earlier value.
    obj.insert_or_assign(std::move(*key), std::move(*v));
  }
  // Here the marker is still unread, so the check is on and consumes it.
  if (auto s = AssertMarker(r, true, kObjectEnd); !s) {
    return Fail(WrapText(s.error(), "decode amf0: expected object end marker: "));
  }
  return obj;
}

Expected<Value> Decoder::DecodeAmf0Object(Reader& r, bool check) {
  if (auto s = AssertMarker(r, check, kObject); !s) return Fail(s.error());
  auto obj = ReadAmf0ObjectBody(r);
  if (!obj) return Fail(obj.error());
  return Value(std::move(*obj));
}

// The result has the same kind as a plain object; callers cannot tell from the value that it was
// sent as an array.
Expected<Value> Decoder::DecodeAmf0EcmaArray(Reader& r, bool check) {
  if (auto s = AssertMarker(r, check, kEcmaArray); !s) return Fail(s.error());
  // The count is advisory: the pairs actually present are what the array holds.
  (void)ReadU32(r);
  auto obj = ReadAmf0ObjectBody(r);
  if (!obj) {
    return Fail(WrapText(obj.error(), "decode amf0: unable to decode ecma array object: "));
  }
  return Value(std::move(*obj));
}

Expected<Value> Decoder::DecodeAmf0StrictArray(Reader& r, bool check) {
  if (auto s = AssertMarker(r, check, kStrictArray); !s) return Fail(s.error());
  auto n = ReadU32(r);
  if (!n) {
    return Fail(WrapText(n.error(), "decode amf0: unable to decode strict array length: "));
  }
  // Taken before the first element, so an empty array uses a level too, and an array at the limit
  // is refused without reading its content.
  DepthGuard guard(*this);
  if (!guard.ok()) return Fail(kErrDepth0);
  // Elements are read one by one: a large count with little input ends at the first
  // missing element, and nothing is reserved on the count's word.
  Array arr;
  for (uint32_t i = 0; i < *n; i++) {
    auto v = DecodeAmf0(r);
    if (!v) {
      return Fail(WrapText(v.error(), "decode amf0: unable to decode strict array object: "));
    }
    arr.push_back(std::move(*v));
  }
  return Value(std::move(arr));
}

// Gives the raw milliseconds as a number, not a Date value: 4097700000000000 becomes 1500.0. The
// two time zone bytes must be present but their content is dropped; leaving them unread would
// shift every value that follows.
Expected<Value> Decoder::DecodeAmf0Date(Reader& r, bool check) {
  if (auto s = AssertMarker(r, check, kDate); !s) return Fail(s.error());
  auto d = ReadDouble(r);
  if (!d) return Fail(WrapText(d.error(), "decode amf0: unable to decode float in date: "));
  auto tz = ReadBytes(r, 2);
  if (!tz) {
    return Fail(WrapText(tz.error(), "decode amf0: unable to read 2 trail bytes in date: "));
  }
  return Value(*d);
}

// The class name is kept beside the members as plain data. It selects no handler, unlike the
// external classes of AMF3.
Expected<Value> Decoder::DecodeAmf0TypedObject(Reader& r, bool check) {
  if (auto s = AssertMarker(r, check, kTypedObject); !s) return Fail(s.error());
  auto type = ReadAmf0StringBody(r);
  if (!type) {
    return Fail(WrapText(type.error(), "decode amf0: typed object unable to determine type: "));
  }
  auto obj = ReadAmf0ObjectBody(r);
  if (!obj) {
    return Fail(WrapText(obj.error(), "decode amf0: typed object unable to determine object: "));
  }
  return Value(TypedObject{std::move(*type), std::move(*obj)});
}

}  // namespace corvex::relay::media::amf
