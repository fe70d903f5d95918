/*
 * Implements a value that is a variant tagged by its alternative, with strings, byte arrays and
 * containers held behind shared pointers to const content. Each container records its nesting
 * height when it is built, from the heights its members already carry, so asking for it later
 * needs no walk through the tree. The accessors, equality and debug text rest on kind(), which
 * maps the variant's index to a Kind. Equality and debug text go down through containers by
 * recursion.
 */
#include "relay/media/amf/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace corvex::relay::media::amf {

// Content and height are kept together and reached through a pointer to const, so the height
// cannot fall out of step with the members.
struct Value::ObjectNode {
  Object object;
  int height;
};
struct Value::ArrayNode {
  Array array;
  int height;
};
struct Value::TypedNode {
  TypedObject typed;
  int height;
};

namespace {

// The height of a container with these members: one more than its tallest member, so 1 when it is
// empty. Scalars count 0, which makes an object holding an array of numbers 2 high.
template <typename Map>
int MapHeight(const Map& m) {
  int h = 0;
  for (const auto& [k, v] : m) h = std::max(h, v.height());
  return h + 1;
}

}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBoolean:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kInteger:
      return "integer";
    case Kind::kString:
      return "string";
    case Kind::kDate:
      return "date";
    case Kind::kByteArray:
      return "byte array";
    case Kind::kObject:
      return "object";
    case Kind::kArray:
      return "array";
    case Kind::kTypedObject:
      return "typed object";
  }
  return "unknown";
}

Value::Value(std::string s) : v_(std::make_shared<const std::string>(std::move(s))) {}

Value::Value(Object o) {
  // Taken before the move below, which would leave `o` without its members; the typed constructor
  // keeps the same order.
  int h = MapHeight(o);
  v_ = std::make_shared<const ObjectNode>(ObjectNode{std::move(o), h});
}

Value::Value(Array a) {
  int h = 0;
  for (const auto& v : a) h = std::max(h, v.height());
  // One level for the array itself: [] has height 1 and [[]] has height 2.
  v_ = std::make_shared<const ArrayNode>(ArrayNode{std::move(a), h + 1});
}

Value::Value(TypedObject t) {
  int h = MapHeight(t.object);
  v_ = std::make_shared<const TypedNode>(TypedNode{std::move(t), h});
}

// Stores the 64-bit pattern and notes the type beside it; -1 is kept as 0xFFFFFFFFFFFFFFFF, and
// kIntWord is what tells readers to take it as signed.
Value Value::Word(int64_t i) {
  Value v;
  v.v_ = Int{static_cast<uint64_t>(i), IntType::kIntWord};
  return v;
}

Value Value::UWord(uint64_t u) {
  Value v;
  v.v_ = Int{u, IntType::kUintWord};
  return v;
}

Value Value::Bytes(std::vector<uint8_t> b) {
  Value v;
  v.v_ = std::make_shared<const std::vector<uint8_t>>(std::move(b));
  return v;
}

Kind Value::kind() const {
  // Listed in the order of the variant's alternatives, since index() selects the entry. A new
  // alternative must be entered here at the same position, or values would report the wrong kind.
  static constexpr Kind kKinds[] = {
      Kind::kNull, Kind::kBoolean,   Kind::kNumber, Kind::kInteger, Kind::kString,
      Kind::kDate, Kind::kByteArray, Kind::kObject, Kind::kArray,   Kind::kTypedObject};
  return kKinds[v_.index()];
}

// The default covers the unsigned types, so a new signed type must be added to the list or it
// would be converted and printed as unsigned.
bool Value::IsSignedInt() const {
  switch (int_type()) {
    case IntType::kInt8:
    case IntType::kInt16:
    case IntType::kInt32:
    case IntType::kInt64:
    case IntType::kIntWord:
      return true;
    default:
      return false;
  }
}

// std::get throws std::bad_variant_access when the value is of another kind, so callers check
// kind() first. The reference lives as long as some Value still shares the node. The next two
// accessors behave alike.
const Object& Value::AsObject() const {
  return std::get<std::shared_ptr<const ObjectNode>>(v_)->object;
}
const Array& Value::AsArray() const {
  return std::get<std::shared_ptr<const ArrayNode>>(v_)->array;
}
const TypedObject& Value::AsTypedObject() const {
  return std::get<std::shared_ptr<const TypedNode>>(v_)->typed;
}

int Value::height() const {
  switch (kind()) {
    case Kind::kObject:
      return std::get<std::shared_ptr<const ObjectNode>>(v_)->height;
    case Kind::kArray:
      return std::get<std::shared_ptr<const ArrayNode>>(v_)->height;
    case Kind::kTypedObject:
      return std::get<std::shared_ptr<const TypedNode>>(v_)->height;
    default:
      return 0;
  }
}

namespace {

void AppendQuoted(std::string& out, const std::string& s) {
  out += '"';
  // The loop variable is unsigned so that bytes from 0x80 up compare as large numbers and print as
  // two hex digits. A newline becomes \x0a, and the two UTF-8 bytes C3 A9 become \xc3\xa9.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Declared ahead because AppendObject and AppendDebug call each other for nested values.
void AppendDebug(std::string& out, const Value& v);

void AppendObject(std::string& out, const Object& o) {
  out += '{';
  bool first = true;
  for (const auto& [k, val] : o) {
    if (!first) out += ", ";
    first = false;
    AppendQuoted(out, k);
    out += ": ";
    AppendDebug(out, val);
  }
  out += '}';
}

void AppendDebug(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      out += "null";
      break;
    case Kind::kBoolean:
      out += v.AsBool() ? "true" : "false";
      break;
    case Kind::kNumber:
      out += fmt::format("{}", v.AsNumber());
      break;
    case Kind::kInteger:
      // The suffix keeps integers apart from doubles and shows signedness, as in 5i and 5u; the
      // width is not shown.
      out += v.IsSignedInt() ? fmt::format("{}i", v.AsInt64()) : fmt::format("{}u", v.AsUint64());
      break;
    case Kind::kString:
      AppendQuoted(out, v.AsString());
      break;
    case Kind::kDate:
      out += fmt::format("date({})", v.AsDate().unix_seconds);
      break;
    case Kind::kByteArray:
      // Only the length is printed, so two different byte arrays of equal size look the same here.
      out += fmt::format("bytes({})", v.AsBytes().size());
      break;
    case Kind::kObject:
      AppendObject(out, v.AsObject());
      break;
    case Kind::kArray: {
      out += '[';
      bool first = true;
      for (const auto& e : v.AsArray()) {
        if (!first) out += ", ";
        first = false;
        AppendDebug(out, e);
      }
      out += ']';
      break;
    }
    case Kind::kTypedObject:
      // The type name goes out unquoted, directly before the brace; with an empty name the text is
      // that of a plain object.
      out += v.AsTypedObject().type;
      AppendObject(out, v.AsTypedObject().object);
      break;
  }
}

}  // namespace

std::string Value::DebugString() const {
  std::string out;
  AppendDebug(out, *this);
  return out;
}

bool operator==(const Value& a, const Value& b) {
  // Different kinds are unequal even when the numbers agree: the double 1.0 does not equal the
  // integer 1. The check also lets the accessors below read `b` as the kind of `a`.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBoolean:
      return a.AsBool() == b.AsBool();
    case Kind::kNumber:
      // NaN counts as equal to NaN here, unlike in plain double comparison, so a value holding one
      // still equals its copy. 0.0 and -0.0 are equal.
      return a.AsNumber() == b.AsNumber() || (std::isnan(a.AsNumber()) && std::isnan(b.AsNumber()));
    case Kind::kInteger:
      // The type must match as well as the bits, so 1 as kInt32 differs from 1 as kInt64.
      return a.int_type() == b.int_type() && a.AsUint64() == b.AsUint64();
    case Kind::kString:
      return a.AsString() == b.AsString();
    case Kind::kDate:
      return a.AsDate() == b.AsDate();
    case Kind::kByteArray:
      return a.AsBytes() == b.AsBytes();
    case Kind::kObject:
      return a.AsObject() == b.AsObject();
    case Kind::kArray:
      return a.AsArray() == b.AsArray();
    case Kind::kTypedObject:
      return a.AsTypedObject() == b.AsTypedObject();
  }
  return false;
}

}  // namespace corvex::relay::media::amf
