// Value: the value model that AMF0 and AMF3 are decoded into and encoded from.
//
// A Value is one of: null, boolean, number (double), integer (a host integer of a given
// width and signedness; AMF3 integers decode as signed 32-bit), string (a byte string,
// no character-set test), date (whole seconds since 1970-01-01 UTC), byte array,
// Object (string keys to values, one value per key), Array (ordered values) and
// TypedObject (a class name and an Object).
//
// Strings, byte arrays and containers are held behind shared immutable nodes, so a copy
// is cheap. AMF3 references hand out the same node again rather than a deep copy, which
// keeps memory bounded by the bytes actually received. Every container also records its
// height (1 for a container of scalars) so that nesting through references can be bounded
// without walking the tree.
//
// Thread safety: a Value is immutable; any number of threads may copy and read it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace corvex::relay::media::amf {

class Value;

// Map from byte-string keys to values; iteration is in ascending byte order of the keys.
struct Object : std::map<std::string, Value, std::less<>> {
  using map::map;
};

// Ordered list of values.
struct Array : std::vector<Value> {
  using vector::vector;
};

// An object with a class name (AMF0 typed object).
struct TypedObject;

// A point in time in whole seconds since 1970-01-01 UTC.
struct Date {
  int64_t unix_seconds = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

// The host integer types that callers hand to the encoder. `kIntWord`/`kUintWord` are the
// machine word; the AMF3 encoder treats them like the 32-bit widths, not like 64-bit.
enum class IntType : uint8_t {
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kIntWord,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kUintWord,
};

enum class Kind : uint8_t {
  kNull,
  kBoolean,
  kNumber,
  kInteger,
  kString,
  kDate,
  kByteArray,
  kObject,
  kArray,
  kTypedObject,
};

// The name of a kind, as error texts print it ("typed object", "date", ...).
std::string_view KindName(Kind k);

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  // Any host integer; its width and signedness are kept for the encoder.
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) Value(T i)
      : v_(MakeInt(i)) {}
  Value(std::string s);
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(Date d) : v_(d) {}
  Value(Object o);
  Value(Array a);
  Value(TypedObject t);

  // The machine-word integers (the host's `int`/`uint` of the encoder's tables).
  static Value Word(int64_t i);
  static Value UWord(uint64_t u);
  static Value Bytes(std::vector<uint8_t> b);

  Kind kind() const;
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // Accessors; each requires the matching kind.
  bool AsBool() const { return std::get<bool>(v_); }
  double AsNumber() const { return std::get<double>(v_); }
  IntType int_type() const { return std::get<Int>(v_).type; }
  // The integer as signed/unsigned 64-bit (exact for its own signedness).
  int64_t AsInt64() const { return static_cast<int64_t>(std::get<Int>(v_).bits); }
  uint64_t AsUint64() const { return std::get<Int>(v_).bits; }
  bool IsSignedInt() const;
  const std::string& AsString() const { return *std::get<StrPtr>(v_); }
  Date AsDate() const { return std::get<Date>(v_); }
  const std::vector<uint8_t>& AsBytes() const { return *std::get<BytesPtr>(v_); }
  const Object& AsObject() const;
  const Array& AsArray() const;
  const TypedObject& AsTypedObject() const;

  // Containers nested in this value, counting itself: 0 for scalars.
  int height() const;

  // A short human-readable form for logs and test failures.
  std::string DebugString() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Int {
    uint64_t bits = 0;
    IntType type = IntType::kInt32;
  };
  struct ObjectNode;
  struct ArrayNode;
  struct TypedNode;
  using StrPtr = std::shared_ptr<const std::string>;
  using BytesPtr = std::shared_ptr<const std::vector<uint8_t>>;

  template <typename T>
  static Int MakeInt(T i) {
    Int r;
    r.bits = static_cast<uint64_t>(
        static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(i));
    if constexpr (std::is_signed_v<T>) {
      r.type = sizeof(T) == 1   ? IntType::kInt8
               : sizeof(T) == 2 ? IntType::kInt16
               : sizeof(T) == 4 ? IntType::kInt32
                                : IntType::kInt64;
    } else {
      r.type = sizeof(T) == 1   ? IntType::kUint8
               : sizeof(T) == 2 ? IntType::kUint16
               : sizeof(T) == 4 ? IntType::kUint32
                                : IntType::kUint64;
    }
    return r;
  }

  std::variant<std::monostate, bool, double, Int, StrPtr, Date, BytesPtr,
               std::shared_ptr<const ObjectNode>, std::shared_ptr<const ArrayNode>,
               std::shared_ptr<const TypedNode>>
      v_;
};

struct TypedObject {
  std::string type;
  Object object;
  friend bool operator==(const TypedObject&, const TypedObject&) = default;
};

}  // namespace corvex::relay::media::amf
