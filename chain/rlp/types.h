// How the codec sees a C++ type: which rule of the encoder and the decoder applies,
// and the name error texts give it ("uint64", "[]uint8", "[32]uint8", "*big.Int"; these
// texts are part of the codec's error messages, which peers and callers compare).
//
// The mapping (first match wins):
//   RawValue                                 already-encoded bytes, written unchanged
//   a type with EncodeRLP / DecodeRLP        its own form (see rlp.h)
//   std::optional<mpz_class> and friends     big integer that may be absent
//   mpz_class                                big integer held by value
//   bool; unsigned integers and enums        boolean; unsigned integer
//   std::string                              text string
//   rlp::Any                                 any value, kept encoded
//   a declared record                        list of its declared fields
//   derived from std::vector<uint8_t>        byte string; other std::vector<E>: list
//   derived from std::array<uint8_t, N>      fixed-length byte string; other std::array: list
//   std::optional<T>, unique_ptr, shared_ptr a value that may be absent
//   std::shared_ptr<I>, I derived from rlp::Interface   a polymorphic value
//   anything else (signed, floating point)   "rlp: type <name> is not RLP-serializable"
//
// Thread safety: TypeName may be called from any thread.
#pragma once

#include <gmpxx.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "chain/rlp/record.h"
#include "platform/error/error.h"

namespace corvex::rlp {

class Writer;
class Stream;
class Any;

// A byte string that already holds RLP bytes; written unchanged, read with Stream::Raw.
struct RawValue : std::vector<uint8_t> {
  using std::vector<uint8_t>::vector;
  RawValue() = default;
  explicit RawValue(std::vector<uint8_t> b) : std::vector<uint8_t>(std::move(b)) {}
};

// Base of a polymorphic field type whose values are encoded: each implementation
// writes itself. Held as std::shared_ptr<I>; a null one is written as C0. Decoding into
// such an interface fails ("not RLP-serializable"): the owning record decodes it itself.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual Status EncodeRLP(Writer& w) const = 0;
};

template <class T>
concept HasEncodeRLP = requires(const T& v, Writer& w) {
  { v.EncodeRLP(w) } -> std::same_as<Status>;
};
template <class T>
concept HasDecodeRLP = requires(T& v, Stream& s) {
  { v.DecodeRLP(s) } -> std::same_as<Status>;
};

namespace detail {

// ---- Nullable pointers ----
template <class T>
struct PtrTraits {
  static constexpr bool value = false;
};
template <class E>
struct PtrTraits<std::optional<E>> {
  static constexpr bool value = true;
  using Elem = E;
  static std::optional<E> New() { return std::optional<E>(std::in_place); }
};
template <class E>
struct PtrTraits<std::unique_ptr<E>> {
  static constexpr bool value = true;
  using Elem = E;
  static std::unique_ptr<E> New() {
    if constexpr (std::is_default_constructible_v<E>) return std::make_unique<E>();
    return nullptr;
  }
};
template <class E>
struct PtrTraits<std::shared_ptr<E>> {
  static constexpr bool value = true;
  using Elem = E;
  static std::shared_ptr<E> New() {
    if constexpr (std::is_default_constructible_v<E> && !std::is_abstract_v<E>)
      return std::make_shared<E>();
    return nullptr;
  }
};
template <class T>
inline constexpr bool IsPtr = PtrTraits<T>::value;
template <class T>
using Pointee = typename PtrTraits<T>::Elem;

// ---- std::vector and std::array bases ----
template <class E, class A>
E VecElemProbe(const std::vector<E, A>*);
template <class T>
concept VectorLike = requires(const T* p) { VecElemProbe(p); };
template <class T>
using VecElem = decltype(VecElemProbe(static_cast<const T*>(nullptr)));

template <class E, size_t N>
std::integral_constant<size_t, N> ArrLenProbe(const std::array<E, N>*);
template <class E, size_t N>
E ArrElemProbe(const std::array<E, N>*);
template <class T>
concept ArrayLike = requires(const T* p) { ArrLenProbe(p); };
template <class T>
using ArrElem = decltype(ArrElemProbe(static_cast<const T*>(nullptr)));
template <class T>
inline constexpr size_t ArrLen = decltype(ArrLenProbe(static_cast<const T*>(nullptr)))::value;

template <class T>
struct ElemOfT {
  using type = void;
};
template <VectorLike T>
struct ElemOfT<T> {
  using type = VecElem<T>;
};
template <ArrayLike T>
struct ElemOfT<T> {
  using type = ArrElem<T>;
};
// The element type of a list or array.
template <class T>
using ElemOf = typename ElemOfT<T>::type;

template <class T>
inline constexpr bool IsUnsigned =
    (std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool> &&
     !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
     !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>);
template <class T>
constexpr bool IsUnsignedEnum() {
  if constexpr (std::is_enum_v<T>)
    return IsUnsigned<std::underlying_type_t<T>>;
  else
    return false;
}
template <class T>
constexpr bool IsByteKind() {
  if constexpr (std::is_enum_v<T>)
    return std::is_same_v<std::underlying_type_t<T>, uint8_t>;
  else
    return std::is_same_v<T, uint8_t>;
}
// An element that makes its list a byte string: 8-bit unsigned, no own encoding.
template <class T>
inline constexpr bool IsByte = IsByteKind<T>() && !HasEncodeRLP<T>;

enum class Cat {
  kRaw,
  kBigPtr,
  kBig,
  kBool,
  kUint,
  kString,
  kAny,
  kRecord,
  kByteSlice,
  kSlice,
  kByteArray,
  kArray,
  kIface,
  kPtr,
  kInvalid,
};

template <class T>
constexpr bool PtrToEncoder() {
  if constexpr (IsPtr<T>)
    return HasEncodeRLP<Pointee<T>>;
  else
    return false;
}
template <class T>
constexpr bool PtrToDecoder() {
  if constexpr (IsPtr<T>)
    return HasDecodeRLP<Pointee<T>>;
  else
    return false;
}

template <class T>
constexpr bool IsIfacePtr() {
  if constexpr (IsPtr<T>)
    return std::is_base_of_v<Interface, Pointee<T>>;
  else
    return false;
}

template <class T>
constexpr Cat CategoryOf() {
  if constexpr (std::is_same_v<T, RawValue>) return Cat::kRaw;
  else if constexpr (IsPtr<T>) {
    if constexpr (std::is_same_v<Pointee<T>, mpz_class>) return Cat::kBigPtr;
    else if constexpr (IsIfacePtr<T>()) return Cat::kIface;
    else return Cat::kPtr;
  } else if constexpr (std::is_same_v<T, mpz_class>) return Cat::kBig;
  else if constexpr (std::is_same_v<T, bool>) return Cat::kBool;
  else if constexpr (IsUnsigned<T> || IsUnsignedEnum<T>()) return Cat::kUint;
  else if constexpr (std::is_same_v<T, std::string>) return Cat::kString;
  else if constexpr (std::is_same_v<T, Any>) return Cat::kAny;
  else if constexpr (HasRecordDecl<T>) return Cat::kRecord;
  else if constexpr (VectorLike<T>) return IsByte<VecElem<T>> ? Cat::kByteSlice : Cat::kSlice;
  else if constexpr (ArrayLike<T>) return IsByte<ArrElem<T>> ? Cat::kByteArray : Cat::kArray;
  else return Cat::kInvalid;
}

// Whether T can be handled at all, looking one level in (deeper levels are checked by
// the type cache when the type is first used).
template <class T>
constexpr bool ShallowOk() {
  constexpr Cat c = CategoryOf<T>();
  if constexpr (HasEncodeRLP<T> && HasDecodeRLP<T>) return true;
  else if constexpr (c == Cat::kInvalid) return false;
  else if constexpr (c == Cat::kSlice) return CategoryOf<VecElem<T>>() != Cat::kInvalid ||
                                             HasDecodeRLP<VecElem<T>>;
  else if constexpr (c == Cat::kArray) return CategoryOf<ArrElem<T>>() != Cat::kInvalid ||
                                             HasDecodeRLP<ArrElem<T>>;
  else if constexpr (c == Cat::kPtr) return CategoryOf<Pointee<T>>() != Cat::kInvalid ||
                                           HasDecodeRLP<Pointee<T>>;
  else return true;
}

template <class T, size_t... I>
constexpr bool RecordDeclOkImpl(std::index_sequence<I...>) {
  constexpr size_t n = sizeof...(I);
  bool ok = true;
  (
      [&] {
        constexpr auto parsed = ParseOptions(FieldOf<T, I>().options);
        using F = FieldType<T, I>;
        if (parsed.bad) ok = false;
        if ((parsed.tags & kTagTail) && (I + 1 != n || !VectorLike<F>)) ok = false;
        if (!(parsed.tags & kTagIgnored) && !ShallowOk<F>()) ok = false;
      }(),
      ...);
  return ok;
}

template <class T>
constexpr bool RecordDeclOk() {
  return RecordDeclOkImpl<T>(std::make_index_sequence<FieldCount<T>()>{});
}

std::string Demangle(const std::type_info& ti);

}  // namespace detail

// The name of T in error texts.
template <class T>
const std::string& TypeName() {
  static const std::string name = [] {
    using namespace detail;
    if constexpr (HasRecordDecl<T>) return std::string(RecordOf<T>().name);
    else if constexpr (HasNameDecl<T>)
      return std::string(RlpTypeNameOf(static_cast<const T*>(nullptr)).name);
    else if constexpr (std::is_same_v<T, RawValue>) return std::string("rlp.RawValue");
    else if constexpr (std::is_same_v<T, Any>) return std::string("interface {}");
    else if constexpr (std::is_same_v<T, mpz_class>) return std::string("big.Int");
    else if constexpr (std::is_same_v<T, bool>) return std::string("bool");
    else if constexpr (std::is_same_v<T, std::string>) return std::string("string");
    else if constexpr (IsUnsigned<T>) return "uint" + std::to_string(sizeof(T) * 8);
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
      return "int" + std::to_string(sizeof(T) * 8);
    else if constexpr (std::is_floating_point_v<T>)
      return "float" + std::to_string(sizeof(T) * 8);
    else if constexpr (IsIfacePtr<T>()) return TypeName<Pointee<T>>();
    else if constexpr (IsPtr<T>) return "*" + TypeName<Pointee<T>>();
    else if constexpr (VectorLike<T>) return "[]" + TypeName<VecElem<T>>();
    else if constexpr (ArrayLike<T>)
      return "[" + std::to_string(ArrLen<T>) + "]" + TypeName<ArrElem<T>>();
    else return Demangle(typeid(T));
  }();
  return name;
}

}  // namespace corvex::rlp
