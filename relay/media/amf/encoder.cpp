/*
 * Turns a Value tree into AMF0 or AMF3 bytes appended to the caller's vector. Encode picks the
 * version, then EncodeAmf0 or EncodeAmf3 switches on the value's kind and hands over to a writer
 * for that kind. The container writers call back into their dispatcher for the members, so nesting
 * is followed by recursion. Byte counts are added up on the way back, and an error takes the same
 * path, gaining a prefix at several levels. Bytes are appended as they become known and are not
 * taken back when a later step fails.
 */
#include "relay/media/amf/encoder.h"

#include <fmt/format.h>

#include <algorithm>

#include "relay/media/amf/io.h"

namespace corvex::relay::media::amf {

namespace {

// The value of an integer of any width as a double (unsigned values convert as unsigned).
double IntAsDouble(const Value& v) {
  // Signed and unsigned need separate casts: -1 taken as unsigned would come out near 1.8e19. A
  // double holds integers exactly only up to 2^53, so larger ones may be rounded.
  return v.IsSignedInt() ? static_cast<double>(v.AsInt64()) : static_cast<double>(v.AsUint64());
}

// A view of the string's bytes for WriteRaw, without a copy; it holds only while `s` lives
// unchanged.
std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// A version other than 0 or 3 fails before a byte is written, so `w` is then as it was.
Expected<size_t> Encoder::Encode(std::vector<uint8_t>& w, const Value& v, uint8_t version) const {
  if (version == 0) return EncodeAmf0(w, v);
  if (version == 3) return EncodeAmf3(w, v);
  return Fail(fmt::format("encode amf: unsupported version {}", version));
}

Expected<size_t> Encoder::EncodeBatch(std::vector<uint8_t>& w, uint8_t version,
                                      const std::vector<Value>& values) const {
  // Values follow one another with no count or separator. When one fails, those before it stay in
  // `w` but their count is not returned, so a caller that must undo the batch notes w.size()
  // first.
  size_t total = 0;
  for (const auto& v : values) {
    auto n = Encode(w, v, version);
    if (!n) return Fail(n.error());
    total += *n;
  }
  return total;
}

// ---- AMF0 ----

Expected<size_t> Encoder::EncodeAmf0(std::vector<uint8_t>& w, const Value& v) const {
  // This switch does not lead to the writers for undefined, unsupported, ECMA arrays or the AMF3
  // marker; a caller that wants those forms calls them directly.
  switch (v.kind()) {
    case Kind::kNull:
      return EncodeAmf0Null(w, true);
    case Kind::kBoolean:
      return EncodeAmf0Boolean(w, v.AsBool(), true);
    case Kind::kNumber:
      return EncodeAmf0Number(w, v.AsNumber(), true);
    // AMF0 has no integer type, so 5 goes out as the double 5.0.
    case Kind::kInteger:
      return EncodeAmf0Number(w, IntAsDouble(v), true);
    case Kind::kString:
      // The short form has a 16-bit length, so a string of 65,536 bytes is the first to need the
      // long form. The size counts bytes, not characters.
      if (v.AsString().size() <= 0xFFFF) return EncodeAmf0String(w, v.AsString(), true);
      return EncodeAmf0LongString(w, v.AsString(), true);
    case Kind::kObject:
      return EncodeAmf0Object(w, v.AsObject(), true);
    case Kind::kArray:
      return EncodeAmf0StrictArray(w, v.AsArray(), true);
    case Kind::kByteArray: {
      // Each byte becomes an array element with a marker and a double: 3 bytes take 5 + 3 * 9 = 32
      // in the output.
      Array nums;
      for (uint8_t b : v.AsBytes()) nums.push_back(Value(b));
      return EncodeAmf0StrictArray(w, nums, true);
    }
    case Kind::kTypedObject:
      return Fail("encode amf0: unsupported type typed object");
    // Leaves the switch for the shared failure below, which names the kind.
    case Kind::kDate:
      break;
  }
  return Fail(fmt::format("encode amf0: unsupported type {}", KindName(v.kind())));
}

// The marker is the whole value, so with `marker` clear nothing is written and the count is 0. The
// next two writers work the same way.
size_t Encoder::EncodeAmf0Null(std::vector<uint8_t>& w, bool marker) const {
  if (!marker) return 0;
  WriteByte(w, 5);
  return 1;
}
size_t Encoder::EncodeAmf0Undefined(std::vector<uint8_t>& w, bool marker) const {
  if (!marker) return 0;
  WriteByte(w, 6);
  return 1;
}
size_t Encoder::EncodeAmf0Unsupported(std::vector<uint8_t>& w, bool marker) const {
  if (!marker) return 0;
  WriteByte(w, 13);
  return 1;
}

size_t Encoder::EncodeAmf0Number(std::vector<uint8_t>& w, double d, bool marker) const {
  if (marker) WriteByte(w, 0);
  WriteDouble(w, d);
  return marker ? 9 : 8;
}

size_t Encoder::EncodeAmf0Boolean(std::vector<uint8_t>& w, bool b, bool marker) const {
  if (marker) WriteByte(w, 1);
  WriteByte(w, b ? 1 : 0);
  return marker ? 2 : 1;
}

size_t Encoder::EncodeAmf0String(std::vector<uint8_t>& w, const std::string& s, bool marker) const {
  // Only called with at most 65,535 bytes; EncodeAmf0 sends longer ones as long strings.
  size_t n = std::min<size_t>(s.size(), 0xFFFF);
  if (marker) WriteByte(w, 2);
  WriteU16(w, static_cast<uint16_t>(n));
  // Length and bytes both come from `n`, so the prefix agrees with what follows it.
  WriteRaw(w, Span(s).first(n));
  return (marker ? 3 : 2) + n;
}

// Same layout as the short string but with a 32-bit length: "abc" is 0C 00 00 00 03 61 62 63,
// which counts 5 + 3 = 8.
size_t Encoder::EncodeAmf0LongString(std::vector<uint8_t>& w, const std::string& s,
                                     bool marker) const {
  if (marker) WriteByte(w, 12);
  WriteU32(w, static_cast<uint32_t>(s.size()));
  WriteRaw(w, Span(s));
  return (marker ? 5 : 4) + s.size();
}

// Writes the members and the end mark that objects and ECMA arrays share; the callers write what
// goes in front. {"a": 1.0} gives 3 bytes of key, 9 of value and 3 of end mark, 15 in all. An
// empty object is the end mark alone.
Expected<size_t> Encoder::EncodeAmf0ObjectBody(std::vector<uint8_t>& w, const Object& o) const {
  size_t n = 0;
  for (const auto& [key, val] : o) {
    // A key has a 16-bit length; nothing here makes longer ones, and one that came from
    // elsewhere is refused rather than cut.
    if (key.size() > 0xFFFF) {
      return Fail("encode amf0: unable to encode object key: key longer than 65535 bytes");
    }
    // Keys go without a marker, since their place in the object already makes them strings.
    n += EncodeAmf0String(w, key, false);
    auto m = EncodeAmf0(w, val);
    if (!m) return Fail(WrapText(m.error(), "encode amf0: unable to encode object value: "));
    n += *m;
  }
  // An empty key followed by 09 tells the reader that the members are over; a plain object has no
  // count to go by.
  WriteU16(w, 0);
  WriteByte(w, 9);
  return n + 3;
}

Expected<size_t> Encoder::EncodeAmf0Object(std::vector<uint8_t>& w, const Object& o,
                                           bool marker) const {
  if (marker) WriteByte(w, 3);
  auto n = EncodeAmf0ObjectBody(w, o);
  if (!n) return Fail(n.error());
  return *n + (marker ? 1 : 0);
}

Expected<size_t> Encoder::EncodeAmf0EcmaArray(std::vector<uint8_t>& w, const Object& o,
                                              bool marker) const {
  if (marker) WriteByte(w, 8);
  // The count comes in addition to the end mark that EncodeAmf0ObjectBody writes; it accounts for
  // 4 of the bytes added below, the marker for the fifth.
  WriteU32(w, static_cast<uint32_t>(o.size()));
  auto n = EncodeAmf0ObjectBody(w, o);
  if (!n) return Fail(WrapText(n.error(), "encode amf0: unable to encode ecma array object: "));
  return *n + (marker ? 5 : 4);
}

Expected<size_t> Encoder::EncodeAmf0StrictArray(std::vector<uint8_t>& w, const Array& a,
                                                bool marker) const {
  if (marker) WriteByte(w, 10);
  // A strict array has no end mark, so this count alone tells a reader where it stops and must
  // match the elements written below.
  WriteU32(w, static_cast<uint32_t>(a.size()));
  size_t n = marker ? 5 : 4;
  for (const auto& e : a) {
    auto m = EncodeAmf0(w, e);
    if (!m) {
      return Fail(WrapText(m.error(), "encode amf0: unable to encode strict array element: "));
    }
    n += *m;
  }
  return n;
}

// Announces that an AMF3 value follows inside AMF0 data; the caller writes that value next.
size_t Encoder::EncodeAmf0Amf3Marker(std::vector<uint8_t>& w) const {
  WriteByte(w, 17);
  return 1;
}

// ---- AMF3 ----

Expected<size_t> Encoder::EncodeAmf3Uint29(std::vector<uint8_t>& w, uint32_t v) const {
  // A u29 takes 1 to 4 bytes, highest bits first. In each of the first three bytes the top bit
  // says that another byte follows, which leaves 7 bits of data.
  if (v < 0x80) {
    WriteByte(w, static_cast<uint8_t>(v));
    return 1;
  }
  // Example: for 300, 300 >> 7 = 2 gives 82 and 300 & 0x7F = 0x2C gives 2C, so the bytes are 82
  // 2C.
  if (v < 0x4000) {
    WriteByte(w, static_cast<uint8_t>(v >> 7 | 0x80));
    WriteByte(w, static_cast<uint8_t>(v & 0x7F));
    return 2;
  }
  if (v < 0x200000) {
    WriteByte(w, static_cast<uint8_t>(v >> 14 | 0x80));
    WriteByte(w, static_cast<uint8_t>((v >> 7 & 0x7F) | 0x80));
    WriteByte(w, static_cast<uint8_t>(v & 0x7F));
    return 3;
  }
  // A fourth byte needs no flag and carries 8 data bits, hence the shifts by 8, 15 and 22 and the
  // limit of 7 + 7 + 7 + 8 = 29 bits. 0x200000 becomes 80 C0 80 00.
  if (v < 0x20000000) {
    WriteByte(w, static_cast<uint8_t>((v >> 22 & 0x7F) | 0x80));
    WriteByte(w, static_cast<uint8_t>((v >> 15 & 0x7F) | 0x80));
    WriteByte(w, static_cast<uint8_t>((v >> 8 & 0x7F) | 0x80));
    WriteByte(w, static_cast<uint8_t>(v & 0xFF));
    return 4;
  }
  return Fail(fmt::format("amf3 encode: cannot encode u29 with value {} (out of range)", v));
}

Expected<size_t> Encoder::EncodeAmf3Utf8(std::vector<uint8_t>& w, const std::string& s) const {
  // Tested on the full size, before the cast below could drop high bits and produce a wrong
  // length. The largest size let through gives 0x0FFFFFFF * 2 + 1 = 0x1FFFFFFF, the greatest u29.
  if (s.size() > 0x0FFFFFFF) {
    return Fail(WrapText(Error(fmt::format("amf3 encode: cannot encode u29 with value {} (out of "
                                           "range)",
                                           s.size() * 2 + 1)),
                         "amf3 encode: cannot encode u29 for string: "));
  }
  // The low bit 1 marks an inline string, where 0 would mean a reference; the length sits above
  // it. "abc" becomes 07 61 62 63, and the empty string is the single byte 01.
  auto n = EncodeAmf3Uint29(w, static_cast<uint32_t>(s.size() * 2 + 1));
  if (!n) return Fail(WrapText(n.error(), "amf3 encode: cannot encode u29 for string: "));
  WriteRaw(w, Span(s));
  return *n + s.size();
}

size_t Encoder::EncodeAmf3Undefined(std::vector<uint8_t>& w, bool marker) const {
  if (!marker) return 0;
  WriteByte(w, 0);
  return 1;
}
size_t Encoder::EncodeAmf3Null(std::vector<uint8_t>& w, bool marker) const {
  if (!marker) return 0;
  WriteByte(w, 1);
  return 1;
}
size_t Encoder::EncodeAmf3False(std::vector<uint8_t>& w, bool marker) const {
  if (!marker) return 0;
  WriteByte(w, 2);
  return 1;
}
size_t Encoder::EncodeAmf3True(std::vector<uint8_t>& w, bool marker) const {
  if (!marker) return 0;
  WriteByte(w, 3);
  return 1;
}

Expected<size_t> Encoder::EncodeAmf3(std::vector<uint8_t>& w, const Value& v) const {
  switch (v.kind()) {
    case Kind::kNull:
      return EncodeAmf3Null(w, true);
    case Kind::kBoolean:
      // AMF3 has no boolean body: true and false are two different markers.
      return v.AsBool() ? EncodeAmf3True(w, true) : EncodeAmf3False(w, true);
    case Kind::kNumber:
      return EncodeAmf3Double(w, v.AsNumber(), true);
    case Kind::kInteger: {
      // The integer's type counts as well as its value. kInt64 and kUint64 go out as doubles even
      // when small, the other types as u29 when they lie in 0 to 0x1FFFFFFF. So 5 as kIntWord is
      // 04 05, while 5 as kInt64 is marker 05 and eight bytes of double. Negative values go out as
      // doubles too.
      IntType t = v.int_type();
      bool u29 = false;
      if (t == IntType::kInt64 || t == IntType::kUint64) {
        u29 = false;
      } else if (v.IsSignedInt()) {
        u29 = v.AsInt64() >= 0 && v.AsInt64() < 0x20000000;
      } else {
        u29 = v.AsUint64() < 0x20000000;
      }
      // Both range checks have put the value below 2^29 and at or above 0, so reading a signed
      // type as unsigned and narrowing it to 32 bits loses nothing.
      if (u29) return EncodeAmf3Integer(w, static_cast<uint32_t>(v.AsUint64()), true);
      return EncodeAmf3Double(w, IntAsDouble(v), true);
    }
    case Kind::kString:
      return EncodeAmf3String(w, v.AsString(), true);
    case Kind::kDate:
      return EncodeAmf3Date(w, v.AsDate(), true);
    case Kind::kArray:
      return EncodeAmf3Array(w, v.AsArray(), true);
    case Kind::kByteArray: {
      // Sent as an array with one element per byte, not in the 0C form of EncodeAmf3ByteArray, so
      // a reader gets an array back.
      Array ints;
      for (uint8_t b : v.AsBytes()) ints.push_back(Value(b));
      return EncodeAmf3Array(w, ints, true);
    }
    case Kind::kObject:
      // An empty class name is how AMF3 writes an anonymous object, so plain and typed objects can
      // share one writer.
      return EncodeAmf3Object(w, TypedObject{"", v.AsObject()}, true);
    case Kind::kTypedObject:
      return EncodeAmf3Object(w, v.AsTypedObject(), true);
  }
  return Fail(fmt::format("encode amf3: unsupported type {}", KindName(v.kind())));
}

Expected<size_t> Encoder::EncodeAmf3Integer(std::vector<uint8_t>& w, uint32_t u29,
                                            bool marker) const {
  if (marker) WriteByte(w, 4);
  // Fails above 0x1FFFFFFF, with the marker already in `w`; EncodeAmf3 checks the range before it
  // calls.
  auto n = EncodeAmf3Uint29(w, u29);
  if (!n) return Fail(n.error());
  return *n + (marker ? 1 : 0);
}

size_t Encoder::EncodeAmf3Double(std::vector<uint8_t>& w, double d, bool marker) const {
  if (marker) WriteByte(w, 5);
  WriteDouble(w, d);
  return marker ? 9 : 8;
}

Expected<size_t> Encoder::EncodeAmf3String(std::vector<uint8_t>& w, const std::string& s,
                                           bool marker) const {
  if (marker) WriteByte(w, 6);
  auto n = EncodeAmf3Utf8(w, s);
  if (!n) return Fail(n.error());
  return *n + (marker ? 1 : 0);
}

size_t Encoder::EncodeAmf3Date(std::vector<uint8_t>& w, Date d, bool marker) const {
  if (marker) WriteByte(w, 8);
  // A u29 whose low bit 1 marks a date given inline instead of by reference.
  WriteByte(w, 0x01);
  // AMF3 dates count milliseconds since the Unix epoch, so 2 seconds become 2000.0.
  WriteDouble(w, static_cast<double>(d.unix_seconds) * 1000.0);
  return marker ? 10 : 9;
}

Expected<size_t> Encoder::EncodeAmf3Array(std::vector<uint8_t>& w, const Array& a,
                                          bool marker) const {
  if (marker) WriteByte(w, 9);
  size_t total = marker ? 1 : 0;
  if (a.size() > 0x0FFFFFFF) {
    return Fail(
        "amf3 encode: cannot encode u29 for array: amf3 encode: cannot encode u29 with "
        "value " +
        std::to_string(a.size() * 2 + 1) + " (out of range)");
  }
  // As with strings, the low bit 1 means inline and the count sits above it: three elements give
  // 07.
  auto n = EncodeAmf3Uint29(w, static_cast<uint32_t>(a.size() * 2 + 1));
  if (!n) return Fail(WrapText(n.error(), "amf3 encode: cannot encode u29 for array: "));
  total += *n;
  WriteByte(w, 0x01);  // the empty key that ends the associative part
  total += 1;
  for (const auto& e : a) {
    auto m = EncodeAmf3(w, e);
    if (!m) return Fail(WrapText(m.error(), "amf3 encode: cannot encode array element: "));
    total += *m;
  }
  return total;
}

Expected<size_t> Encoder::EncodeAmf3Object(std::vector<uint8_t>& w, const TypedObject& o,
                                           bool marker) const {
  if (marker) WriteByte(w, 10);
  size_t total = marker ? 1 : 0;
  size_t count = o.object.size();
  // The count sits above four flag bits, and the whole header must stay a u29. The limit works out
  // at 0x1FFFFFF members, whose header is 0x1FFFFFF3.
  if (count > (0x1FFFFFFFu - 3) / 16) {
    return Fail("amf3 encode: cannot encode trait header for object: too many properties");
  }
  // The two low bits say that the object and its traits are both inline; the next two stay 0, for
  // neither externalizable nor dynamic. Two members give 3 + 32 = 0x23.
  auto n = EncodeAmf3Uint29(w, static_cast<uint32_t>(0x03 + 16 * count));
  if (!n) return Fail(WrapText(n.error(), "amf3 encode: cannot encode trait header for object: "));
  total += *n;
  n = EncodeAmf3Utf8(w, o.type);
  if (!n) return Fail(WrapText(n.error(), "amf3 encode: cannot encode trait type for object: "));
  total += *n;
  // Object iterates in ascending byte order of its keys already.
  for (const auto& [key, val] : o.object) {
    n = EncodeAmf3Utf8(w, key);
    if (!n) {
      return Fail(WrapText(n.error(), "amf3 encode: cannot encode trait property for object: "));
    }
    total += *n;
  }
  // Values follow in a second pass once all names are out. A reader pairs them by position, so
  // both loops must run over the same members in the same order.
  for (const auto& [key, val] : o.object) {
    n = EncodeAmf3(w, val);
    if (!n) return Fail(WrapText(n.error(), "amf3 encode: cannot encode sealed object value: "));
    total += *n;
  }
  return total;
}

Expected<size_t> Encoder::EncodeAmf3ByteArray(std::vector<uint8_t>& w,
                                              const std::vector<uint8_t>& b, bool marker) const {
  if (marker) WriteByte(w, 12);
  if (b.size() > 0x0FFFFFFF) return Fail("amf3 encode: cannot encode u29 for bytearray: too long");
  // Inline bit and length as for strings: 2 bytes of data give 05.
  auto n = EncodeAmf3Uint29(w, static_cast<uint32_t>(b.size() * 2 + 1));
  if (!n) return Fail(WrapText(n.error(), "amf3 encode: cannot encode u29 for bytearray: "));
  WriteRaw(w, b);
  return *n + b.size() + (marker ? 1 : 0);
}

}  // namespace corvex::relay::media::amf
