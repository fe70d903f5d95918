// AMF3 decoding: U29 integers, the reference tables, traits and the externalizable
// Flex message classes.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "relay/media/amf/decoder.h"

namespace corvex::relay::media::amf {

namespace {

// Type bytes of AMF3. The numbering differs from AMF0, where 5 is null and not a double, so the
// two sets must not be mixed. True and false are markers of their own without a value byte.
enum Amf3Marker : uint8_t {
  kAmf3Undefined = 0,
  kAmf3Null = 1,
  kAmf3False = 2,
  kAmf3True = 3,
  kAmf3Integer = 4,
  kAmf3Double = 5,
  kAmf3String = 6,
  kAmf3XmlDoc = 7,
  kAmf3Date = 8,
  kAmf3Array = 9,
  kAmf3Object = 10,
  kAmf3Xml = 11,
  kAmf3ByteArray = 12,
};

std::string Amf3ToString(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Renders flag bytes for error texts: 0x81 and 0x02 become []byte{0x81, 0x2}, without padding.
std::string GoBytes(const std::vector<uint8_t>& b) {
  std::string s = "[]byte{";
  for (size_t i = 0; i < b.size(); i++) {
    if (i) s += ", ";
    s += fmt::format("{:#x}", b[i]);
  }
  return s + "}";
}

// Milliseconds since the epoch to whole seconds, truncated toward zero; values a date
// cannot hold saturate instead of overflowing.
int64_t MillisToSeconds(double ms) {
  // NaN needs its own test: both range comparisons below would be false for it, and converting it
  // to an integer is undefined.
  if (std::isnan(ms)) return 0;
  double s = std::trunc(ms / 1000.0);
  // The bound lies a little below 2 to the 63rd, about 9.223e18, so whatever passes both tests
  // fits the cast. Ordinary input just loses its fraction: 1999 gives 1 and -1500 gives -1.
  if (s >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (s <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(s);
}

}  // namespace

// Registering a class again replaces its handler. The classes that DecodeAmf3Object handles itself
// are tested first, so a handler under one of those names is not called.
void Decoder::RegisterExternalHandler(const std::string& class_name, ExternalHandler h) {
  external_handlers_.insert_or_assign(class_name, std::move(h));
}

// Reads one to four bytes, high bits first. The first three give 7 bits each and use the top bit
// for "more follows". For example 7F is 127, and 81 00 is 1 << 7, or 128.
Expected<uint32_t> Decoder::DecodeU29(Reader& r) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) {
    auto b = ReadBytes(r, 1);
    if (!b) return Fail(b.error());
    uint8_t c = (*b)[0];
    // The fourth byte has no continuation bit and gives all 8 bits, which makes 3 * 7 + 8 = 29.
    if (i == 3) return v << 8 | c;
    v = v << 7 | (c & 0x7F);
    if (!(c & 0x80)) return v;
  }
  return v;
}

// Splits a header into its lowest bit and the rest. A clear bit means a table index, a set one an
// inline value: 02 refers to entry 1, while 03 starts an inline value with payload 1. What an
// inline payload means is up to the caller.
Expected<Decoder::RefHeader> Decoder::DecodeReferenceInt(Reader& r) {
  auto u = DecodeU29(r);
  if (!u) return Fail(WrapText(u.error(), "amf3 decode: unable to decode reference int: "));
  return RefHeader{(*u & 1) == 0, *u >> 1};
}

// The table holds values of several kinds, so callers test the kind where it matters to them. Copy
// the value before decoding anything else, since the table may move its entries when it grows.
Expected<const Value*> Decoder::ObjectRef(uint32_t index) {
  if (index >= object_refs_.size()) {
    return Fail(fmt::format("amf3 decode: object reference {} out of range", index));
  }
  return &object_refs_[index];
}

// A reference brings in a whole tree at once; it must fit below the nesting limit as if
// it had been read inline here.
Status Decoder::CheckRefDepth(const Value& v) {
  // The height of a value includes the value itself, so no extra level is added for it. At depth
  // 3, a referenced tree of height 2 needs a limit of at least 5.
  if (depth_ + v.height() > kMaxDepth) return Fail(kErrDepth3);
  return {};
}

Expected<Value> Decoder::DecodeAmf3(Reader& r) {
  // As in DecodeAmf0, only an outermost value resets the key budget. An AMF3 value nested in an
  // AMF0 container goes on with the budget of that container.
  if (depth_ == 0) key_bytes_ = 0;
  auto m = ReadMarker(r);
  if (!m) return Fail(m.error());
  switch (*m) {
    case kAmf3Undefined:
      return DecodeAmf3Undefined(r, false);
    case kAmf3Null:
      return DecodeAmf3Null(r, false);
    case kAmf3False:
      return DecodeAmf3False(r, false);
    case kAmf3True:
      return DecodeAmf3True(r, false);
    case kAmf3Integer:
      return DecodeAmf3Integer(r, false);
    case kAmf3Double:
      return DecodeAmf3Double(r, false);
    case kAmf3String:
      return DecodeAmf3String(r, false);
    // The two XML markers differ only in the type byte; body and result are the same.
    case kAmf3XmlDoc:
    case kAmf3Xml:
      return DecodeAmf3Xml(r, false);
    case kAmf3Date:
      return DecodeAmf3Date(r, false);
    case kAmf3Array:
      return DecodeAmf3Array(r, false);
    case kAmf3Object:
      return DecodeAmf3Object(r, false);
    case kAmf3ByteArray:
      return DecodeAmf3ByteArray(r, false);
    default:
      return Fail(fmt::format("decode amf3: unsupported type {}", *m));
  }
}

// Undefined and null both end up as the empty value, so the difference is lost to callers.
Expected<Value> Decoder::DecodeAmf3Undefined(Reader& r, bool check) {
  if (auto s = AssertMarker(r, check, kAmf3Undefined); !s) return Fail(s.error());
  return Value();
}

Expected<Value> Decoder::DecodeAmf3Null(Reader& r, bool check) {
  if (auto s = AssertMarker(r, check, kAmf3Null); !s) return Fail(s.error());
  return Value();
}

Expected<Value> Decoder::DecodeAmf3False(Reader& r, bool check) {
  if (auto s = AssertMarker(r, check, kAmf3False); !s) return Fail(s.error());
  return Value(false);
}

Expected<Value> Decoder::DecodeAmf3True(Reader& r, bool check) {
  if (auto s = AssertMarker(r, check, kAmf3True); !s) return Fail(s.error());
  return Value(true);
}

Expected<Value> Decoder::DecodeAmf3Integer(Reader& r, bool check) {
  if (auto s = AssertMarker(r, check, kAmf3Integer); !s) return Fail(s.error());
  auto u = DecodeU29(r);
  if (!u) return Fail(u.error());
  // The 29 bits are a two's complement number. Values above 0x0FFFFFFF have the sign bit set and
  // need 2 to the 29th taken off: 0x1FFFFFFF becomes -1 and 0x10000000 becomes -268435456.
  int32_t v = *u > 0x0FFFFFFF ? static_cast<int32_t>(*u) - (1 << 29) : static_cast<int32_t>(*u);
  return Value(v);
}

Expected<Value> Decoder::DecodeAmf3Double(Reader& r, bool check) {
  if (auto s = AssertMarker(r, check, kAmf3Double); !s) return Fail(s.error());
  auto d = ReadDouble(r);
  if (!d) return Fail(WrapText(d.error(), "amf3 decode: unable to read double: "));
  return Value(*d);
}

// Reads a string without its marker, either inline or from the string table. This table is
// separate from the object table, so the same index means different things in each.
Expected<Value> Decoder::ReadAmf3StringBody(Reader& r) {
  auto h = DecodeReferenceInt(r);
  if (!h) {
    return Fail(WrapText(h.error(), "amf3 decode: unable to decode string reference and length: "));
  }
  if (h->is_ref) {
    if (h->payload >= string_refs_.size()) {
      return Fail(fmt::format("amf3 decode: string reference {} out of range", h->payload));
    }
    return string_refs_[h->payload];
  }
  // Empty strings are not entered in the table. Adding one would shift all later indexes: after
  // "a", "" and "b" are read inline, "b" is entry 1.
  if (h->payload == 0) return Value(std::string());
  auto b = ReadBytes(r, h->payload);
  if (!b) return Fail(WrapText(b.error(), "amf3 decode: unable to read string: "));
  string_refs_.push_back(Value(Amf3ToString(*b)));
  return string_refs_.back();
}

// Counts key bytes against one budget for the whole outermost value. A short reference can stand
// for a long name that is copied into every object, so the size of the input alone does not bound
// the memory used.
Status Decoder::Charge(size_t n) {
  key_bytes_ += n;
  if (key_bytes_ > kMaxKeyExpansion) return Fail(kErrExpansion);
  return {};
}

Expected<std::string> Decoder::ReadAmf3Key(Reader& r) {
  auto v = ReadAmf3StringBody(r);
  if (!v) return Fail(v.error());
  // Charged after the lookup, so a key given by reference counts with its full length and not with
  // the few bytes it took in the input.
  if (auto s = Charge(v->AsString().size()); !s) return Fail(s.error());
  return v->AsString();
}

Expected<Value> Decoder::DecodeAmf3String(Reader& r, bool check) {
  if (auto s = AssertMarker(r, check, kAmf3String); !s) return Fail(s.error());
  return ReadAmf3StringBody(r);
}

Expected<Value> Decoder::DecodeAmf3Xml(Reader& r, bool check) {
  // AssertMarker compares with a single marker, and two are valid here, so the test is written
  // out.
  if (check) {
    auto m = ReadMarker(r);
    if (!m) return Fail(m.error());
    if (*m != kAmf3XmlDoc && *m != kAmf3Xml) {
      return Fail(fmt::format("decode assert marker failed: expected {} or {}, got {}",
                              static_cast<int>(kAmf3XmlDoc), static_cast<int>(kAmf3Xml), *m));
    }
  }
  auto h = DecodeReferenceInt(r);
  if (!h) {
    return Fail(WrapText(h.error(), "amf3 decode: unable to decode xml reference and length: "));
  }
  if (h->is_ref) {
    auto ref = ObjectRef(h->payload);
    if (!ref) return Fail(ref.error());
    // The object table also holds dates, arrays and other kinds, so an index in range can still be
    // the wrong type.
    if (!(*ref)->IsString())
      return Fail("amf3 decode: cannot coerce object reference into xml string");
    return **ref;
  }
  if (h->payload == 0) return Value(std::string());
  auto b = ReadBytes(r, h->payload);
  if (!b) return Fail(WrapText(b.error(), "amf3 decode: unable to read xml string: "));
  Value v(Amf3ToString(*b));
  object_refs_.push_back(v);
  return v;
}

Expected<Value> Decoder::DecodeAmf3Date(Reader& r, bool check) {
  if (auto s = AssertMarker(r, check, kAmf3Date); !s) return Fail(s.error());
  auto h = DecodeReferenceInt(r);
  if (!h) {
    return Fail(WrapText(h.error(), "amf3 decode: unable to decode date reference and length: "));
  }
  if (h->is_ref) {
    auto ref = ObjectRef(h->payload);
    if (!ref) return Fail(ref.error());
    if ((*ref)->kind() != Kind::kDate) {
      return Fail("amf3 decode: unable to extract time from date object references");
    }
    return **ref;
  }
  auto d = ReadDouble(r);
  if (!d) return Fail(WrapText(d.error(), "amf3 decode: unable to read double: "));
  Value v(Date{MillisToSeconds(*d)});
  object_refs_.push_back(v);
  return v;
}

Expected<Value> Decoder::DecodeAmf3Array(Reader& r, bool check) {
  if (auto s = AssertMarker(r, check, kAmf3Array); !s) return Fail(s.error());
  auto h = DecodeReferenceInt(r);
  if (!h) {
    return Fail(WrapText(h.error(), "amf3 decode: unable to decode array reference and length: "));
  }
  if (h->is_ref) {
    auto ref = ObjectRef(h->payload);
    if (!ref) return Fail(ref.error());
    if ((*ref)->kind() != Kind::kArray) {
      return Fail("amf3 decode: unable to extract array from object references");
    }
    // Only containers need this test; dates, strings and byte arrays have no levels below them.
    if (auto s = CheckRefDepth(**ref); !s) return Fail(s.error());
    return **ref;
  }
  // Named entries would stand between the count and the elements, and an empty key ends them. Only
  // arrays with none are accepted: 09 03 01 01 is one element, null, after the empty key.
  auto key = ReadAmf3StringBody(r);
  if (!key) return Fail(WrapText(key.error(), "amf3 decode: unable to read key for array: "));
  if (!key->AsString().empty()) {
    return Fail("amf3 decode: array key is not empty, can't handle associative array");
  }
  DepthGuard guard(*this);
  if (!guard.ok()) return Fail(kErrDepth3);
  Array arr;
  // The count can reach 2 to the 28th minus 1, so nothing is reserved for it; short input fails at
  // the first missing element.
  for (uint32_t i = 0; i < h->payload; i++) {
    auto v = DecodeAmf3(r);
    if (!v) return Fail(WrapText(v.error(), "amf3 decode: array element could not be decoded: "));
    arr.push_back(std::move(*v));
  }
  Value out(std::move(arr));
  object_refs_.push_back(out);
  return out;
}

Expected<Value> Decoder::DecodeAmf3ByteArray(Reader& r, bool check) {
  if (auto s = AssertMarker(r, check, kAmf3ByteArray); !s) return Fail(s.error());
  auto h = DecodeReferenceInt(r);
  if (!h) {
    return Fail(
        WrapText(h.error(), "amf3 decode: unable to decode byte array reference and length: "));
  }
  if (h->is_ref) {
    auto ref = ObjectRef(h->payload);
    if (!ref) return Fail(ref.error());
    if ((*ref)->kind() != Kind::kByteArray) {
      return Fail("amf3 decode: unable to convert object ref to bytes");
    }
    return **ref;
  }
  std::vector<uint8_t> bytes;
  if (h->payload > 0) {
    auto b = ReadBytes(r, h->payload);
    if (!b) return Fail(WrapText(b.error(), "amf3 decode: unable to read bytearray: "));
    bytes.assign(b->begin(), b->end());
  }
  Value v = Value::Bytes(std::move(bytes));
  // An empty byte array is entered as well, so it takes up an index like any other.
  object_refs_.push_back(v);
  return v;
}

// Reads the header, then the trait (class name, flags and property names), then the members. The
// trait is inline or from the trait table; external classes have a body format of their own in
// place of members.
Expected<Value> Decoder::DecodeAmf3Object(Reader& r, bool check) {
  if (auto s = AssertMarker(r, check, kAmf3Object); !s) return Fail(s.error());
  auto h = DecodeReferenceInt(r);
  if (!h) {
    return Fail(WrapText(h.error(), "amf3 decode: unable to decode object reference and length: "));
  }
  if (h->is_ref) {
    auto ref = ObjectRef(h->payload);
    if (!ref) return Fail(ref.error());
    // No kind is tested here, because the slot of an external object can hold something else, such
    // as the array that an ArrayCollection wraps.
    if (auto s = CheckRefDepth(**ref); !s) return Fail(s.error());
    return **ref;
  }
  DepthGuard guard(*this);
  if (!guard.ok()) return Fail(kErrDepth3);

  // The shared pointer keeps the trait alive and in place while nested objects add entries to the
  // trait table.
  std::shared_ptr<const Trait> trait;
  uint32_t p = h->payload;
  // The payload packs the trait, lowest bit first: inline, external, dynamic, then the number of
  // fixed properties. Header 0B has payload 5, binary 101: inline, not external, dynamic, no fixed
  // properties.
  if (p & 1) {
    auto t = std::make_shared<Trait>();
    auto type = ReadAmf3Key(r);
    if (!type) {
      return Fail(WrapText(type.error(), "amf3 decode: unable to read trait type for object: "));
    }
    t->type = std::move(*type);
    t->externalizable = (p & 2) != 0;
    t->dynamic = (p & 4) != 0;
    uint32_t n = p >> 3;
    for (uint32_t i = 0; i < n; i++) {
      auto name = ReadAmf3Key(r);
      if (!name) {
        return Fail(
            WrapText(name.error(), "amf3 decode: unable to read trait property for object: "));
      }
      t->properties.push_back(std::move(*name));
    }
    trait = t;
    // Entered only once all names are read, so a trait cut short never gets an index.
    trait_refs_.push_back(trait);
  } else {
    // With the lowest bit clear, the rest is a trait index: header 01 is an inline object with
    // payload 0, which uses trait 0.
    uint32_t index = p >> 1;
    if (index >= trait_refs_.size()) {
      return Fail(fmt::format("amf3 decode: trait reference {} out of range", index));
    }
    trait = trait_refs_[index];
  }

  // The object takes its slot now, before its members, so that members referring to later
  // slots get the numbers the sender counted. The finished value replaces the placeholder.
  size_t slot = object_refs_.size();
  // A member that refers back to this object while it is being read gets this empty object, so no
  // cycle can arise.
  object_refs_.push_back(Value(Object{}));

  if (trait->externalizable) {
    // Starts as a failure only to have a value; each branch below overwrites it or returns.
    Expected<Value> v = Fail(std::string());
    if (trait->type == "DSA" || trait->type == "DSK") {
      Object obj;
      bool dsa = trait->type == "DSA";
      Status s = dsa ? DecodeAsyncMessage(r, obj) : DecodeAcknowledgeMessage(r, obj);
      if (!s) {
        return Fail(WrapText(s.error(), dsa ? "amf3 decode: unable to decode dsa: "
                                            : "amf3 decode: unable to decode dsk: "));
      }
      v = Value(std::move(obj));
    } else if (trait->type == "flex.messaging.io.ArrayCollection") {
      // The wrapper holds exactly one AMF3 value, and that value itself becomes the result.
      v = DecodeAmf3(r);
      if (!v) {
        Error inner = WrapText(v.error(), "cannot decode child of array collection: ");
        return Fail(WrapText(inner, "amf3 decode: unable to decode ac: "));
      }
    } else {
      auto it = external_handlers_.find(trait->type);
      if (it == external_handlers_.end()) {
        return Fail(
            fmt::format("amf3 decode: unable to decode external type {}, no handler", trait->type));
      }
      // The handler gets this decoder, so values it decodes share the reference tables and the
      // depth count. It must consume exactly the body of its class: the format gives no length by
      // which to find the next value.
      v = it->second(*this, r);
      if (!v) {
        return Fail(
            Error::Wrap(v.error(), fmt::format("amf3 decode: unable to call external decoder for "
                                               "type {}: {}",
                                               trait->type, v.error().message())));
      }
    }
    object_refs_[slot] = *v;
    return *v;
  }

  Object obj;
  // Errors are collected here and not returned at once, so that the slot is still filled in below.
  Error failed;
  for (const auto& name : trait->properties) {
    // Names are charged for every object and not just once with the trait. A thousand objects
    // sharing a trait of ten 20-byte names copy 200000 bytes of keys while taking few bytes each
    // in the input.
    if (auto s = Charge(name.size()); !s) {
      failed = s.error();
      break;
    }
    auto v = DecodeAmf3(r);
    if (!v) {
      failed = WrapText(v.error(), "amf3 decode: unable to decode object property: ");
      break;
    }
    obj.insert_or_assign(name, std::move(*v));
  }
  // Dynamic members follow the fixed ones as key and value pairs until an empty key. A dynamic key
  // equal to a fixed property replaces its value.
  while (!failed && trait->dynamic) {
    auto key = ReadAmf3Key(r);
    if (!key) {
      failed = WrapText(key.error(), "amf3 decode: unable to decode dynamic key: ");
      break;
    }
    if (key->empty()) break;
    auto v = DecodeAmf3(r);
    if (!v) {
      failed = WrapText(v.error(), "amf3 decode: unable to decode dynamic value: ");
      break;
    }
    obj.insert_or_assign(std::move(*key), std::move(*v));
  }
  // The slot keeps what was read even when the object failed part-way.
  Value out(std::move(obj));
  object_refs_[slot] = out;
  if (failed) return Fail(failed);
  return out;
}

// A set top bit announces another flag byte: 81 02 is read as two bytes, 02 as one. The list
// therefore has at least one entry on success.
Status Decoder::ReadFlags(Reader& r, std::vector<uint8_t>& flags) {
  for (;;) {
    auto b = ReadBytes(r, 1);
    if (!b) return Fail(WrapText(b.error(), "unable to read flags: "));
    flags.push_back((*b)[0]);
    if (!((*b)[0] & 0x80)) return {};
  }
}

// Reads all flag bytes first, then the values they announce. Byte i selects a list in field_sets
// and bit p a name in it, so the order of the names is the wire order and must not change. With
// the first list of DecodeAbstractMessage, flag 0x11 means "body" followed by "messageId".
Status Decoder::DecodeExternal(Reader& r, Object& obj,
                               const std::vector<std::vector<std::string>>& field_sets) {
  std::vector<uint8_t> flags;
  if (auto s = ReadFlags(r, flags); !s) return Fail(WrapText(s.error(), "unable to read flags: "));
  for (size_t i = 0; i < flags.size(); i++) {
    uint8_t flag = flags[i];
    static const std::vector<std::string> kNone;
    // A sender may use more flag bytes than there are lists. These get an empty list, so their
    // values are read below as unnamed ones.
    const auto& names = i < field_sets.size() ? field_sets[i] : kNone;
    for (size_t p = 0; p < names.size(); p++) {
      if (!(flag >> p & 1)) continue;
      auto v = DecodeAmf3(r);
      if (!v) {
        return Fail(Error::Wrap(v.error(),
                                fmt::format("unable to decode external field {} {} {} "
                                            "({}): {}",
                                            names[p], i, p, GoBytes(flags), v.error().message())));
      }
      obj.insert_or_assign(names[p], std::move(*v));
    }
    // Bits past the known names still announce values, which must be consumed to stay in step with
    // the input. With two names, flag 0x04 stores its value as extra_0_2.
    if (names.size() < 8 && (flag >> names.size()) != 0) {
      for (size_t j = names.size(); j < 6; j++) {
        if (!(flag >> j & 1)) continue;
        auto v = DecodeAmf3(r);
        if (!v) {
          return Fail(
              Error::Wrap(v.error(), fmt::format("unable to decode post-external field "
                                                 "{} {} ({}): {}",
                                                 i, j, GoBytes(flags), v.error().message())));
        }
        obj.insert_or_assign(fmt::format("extra_{}_{}", i, j), std::move(*v));
      }
    }
  }
  return {};
}

Status Decoder::DecodeAbstractMessage(Reader& r, Object& obj) {
  // The second list applies only when the first flag byte has its top bit set.
  static const std::vector<std::vector<std::string>> kSets = {
      {"body", "clientId", "destination", "headers", "messageId", "timeStamp", "timeToLive"},
      {"clientIdBytes", "messageIdBytes"}};
  if (auto s = DecodeExternal(r, obj, kSets); !s) {
    return Fail(WrapText(s.error(), "unable to decode abstract external: "));
  }
  return {};
}

Status Decoder::DecodeAsyncMessage(Reader& r, Object& obj) {
  // Each message level has its own run of flags, base level first. Swapping the two reads would
  // match flags with the wrong names.
  if (auto s = DecodeAbstractMessage(r, obj); !s) {
    return Fail(WrapText(s.error(), "unable to decode abstract for async: "));
  }
  static const std::vector<std::vector<std::string>> kSets = {
      {"correlationId", "correlationIdBytes"}};
  if (auto s = DecodeExternal(r, obj, kSets); !s) {
    return Fail(WrapText(s.error(), "unable to decode async external: "));
  }
  return {};
}

Status Decoder::DecodeAcknowledgeMessage(Reader& r, Object& obj) {
  if (auto s = DecodeAsyncMessage(r, obj); !s) {
    return Fail(WrapText(s.error(), "unable to decode async for ack: "));
  }
  // This level has no named fields, but its flags are on the wire and must be read. The shortest
  // acknowledge body is thus 00 00 00, one flag byte for each of the three levels, and gives an
  // empty object.
  if (auto s = DecodeExternal(r, obj, {}); !s) {
    return Fail(WrapText(s.error(), "unable to decode ack external: "));
  }
  return {};
}

}  // namespace corvex::relay::media::amf
