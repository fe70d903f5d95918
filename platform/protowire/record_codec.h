// FieldList: a record's fields, each typed once as (number, name, member), from which come
// both the field table that its decoder reads with and its Size and WriteBack.
//
//   using SegmentFields = protowire::FieldList<
//       protowire::F<1, "Name", &Segment::name>,
//       protowire::F<2, "Seq", &Segment::seq>,
//       protowire::F<4, "Duration", &Segment::duration>>;
//   constexpr protowire::MessageSpec kSegmentSpec{"Segment", SegmentFields::kFields};
//
//   size_t Segment::Size() const { return SegmentFields::Size(*this); }
//   void Segment::WriteBack(BackWriter& w) const { SegmentFields::WriteBack(*this, w); }
//
// The wire type and the rule of presence follow from the member's C++ type:
//   std::string, std::vector<uint8_t>   length-delimited, left out when empty (proto3)
//   integers, enums, bool               varint, left out at 0 / false; signed values and
//                                       enums go out sign-extended to 64 bits, unsigned
//                                       ones zero-extended
//   double                              fixed64, left out at 0.0 of either sign (NaN is set)
//   std::optional<any of the above>     written when set, whatever its value (proto2)
//   std::optional<Record>               a nested record, written when set
//   std::vector<text or bytes>          one field per entry, in order, empty ones included
//   std::vector<Record>, and of std::shared_ptr<Record>: one nested record per entry
// where a Record has Size() and WriteBack(BackWriter&). OneOf<number, name, member, Alt> is
// one member of a std::variant: written, even when empty, while the variant holds Alt.
//
// Fields go on the wire in the list's order, the record's kept unknown fields
// (XXX_unrecognized, when it has them) after them. Everything is resolved at compile time:
// numbers, keys and key lengths are constants, and the field steps are inlined, so Size and
// WriteBack compile to the same straight code as a hand-written encoder.
//
// Thread safety: stateless; Size and WriteBack are reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/protowire/back_writer.h"
#include "platform/protowire/table.h"
#include "platform/protowire/varint.h"
#include "platform/protowire/wire.h"

// The field-level writing steps are forced inline, so that each record's WriteBack is one
// straight function whatever the compiler's size estimates (a long list otherwise becomes a
// call to one out-of-line helper); nested records stay calls to their own WriteBack. The
// sizing steps are small enough that the compiler inlines them as it would hand-written ones.
#define CORVEX_FIELD_INLINE [[gnu::always_inline]]

namespace corvex::protowire {

// A field's name as a template argument: F<1, "Name", ...>.
template <size_t N>
struct FieldName {
  char text[N];
  constexpr FieldName(const char (&s)[N]) {  // NOLINT: implicit, from a literal
    for (size_t i = 0; i < N; i++) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace record_codec {

template <typename T>
concept ByteString = std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<uint8_t>>;
template <typename T>
concept VarintScalar = std::is_integral_v<T> || std::is_enum_v<T>;
// An entry of a repeated field: any but a byte, whose vector is a byte string.
template <typename T>
concept RepeatedEntry = !std::is_same_v<T, uint8_t>;

template <typename T>
concept Record = requires(const T& r, BackWriter& w) {
  { r.Size() } -> std::convertible_to<size_t>;
  r.WriteBack(w);
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <typename T>
const T& Deref(const T& v) {
  return v;
}
template <typename T>
const T& Deref(const std::shared_ptr<T>& p) {
  return *p;
}
template <typename T>
struct Pointee {
  using type = T;
};
template <typename T>
struct Pointee<std::shared_ptr<T>> {
  using type = std::remove_const_t<T>;
};

// One value of type T on the wire, without its key: its wire type, whether it is its type's
// default (left out by proto3), its length and its back-to-front writing.
template <typename T>
struct Value;

template <ByteString T>
struct Value<T> {
  static constexpr WireType kType = WireType::kBytes;
  static bool IsDefault(const T& v) { return v.empty(); }
  static size_t Size(const T& v) { return VarintSize(v.size()) + v.size(); }
  CORVEX_FIELD_INLINE static void Write(BackWriter& w, const T& v) {
    w.Raw({reinterpret_cast<const uint8_t*>(v.data()), v.size()});
    w.PlainVarint(v.size());
  }
};

template <VarintScalar T>
struct Value<T> {
  static constexpr WireType kType = WireType::kVarint;
  CORVEX_FIELD_INLINE static uint64_t Wire(T v) {
    if constexpr (std::is_same_v<T, bool>) {
      return v ? 1 : 0;
    } else if constexpr (std::is_enum_v<T>) {
      return Value<std::underlying_type_t<T>>::Wire(static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (std::is_signed_v<T>) {
      return static_cast<uint64_t>(static_cast<int64_t>(v));
    } else {
      return static_cast<uint64_t>(v);
    }
  }
  static bool IsDefault(T v) { return v == T{}; }
  static size_t Size(T v) { return VarintSize(Wire(v)); }
  CORVEX_FIELD_INLINE static void Write(BackWriter& w, T v) { w.PlainVarint(Wire(v)); }
};

template <>
struct Value<double> {
  static constexpr WireType kType = WireType::kFixed64;
  static bool IsDefault(double d) { return d == 0; }
  static size_t Size(double) { return 8; }
  CORVEX_FIELD_INLINE static void Write(BackWriter& w, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    uint8_t le[8];
    for (int i = 0; i < 8; i++) le[i] = static_cast<uint8_t>(bits >> (8 * i));
    w.Raw(le);
  }
};

template <Record T>
struct Value<T> {
  static constexpr WireType kType = WireType::kBytes;
  static size_t Size(const T& r) {
    size_t n = r.Size();
    return VarintSize(n) + n;
  }
  CORVEX_FIELD_INLINE static void Write(BackWriter& w, const T& r) {
    size_t mark = w.written();
    r.WriteBack(w);
    w.PlainVarint(w.written() - mark);
  }
};

// A member of type M: presence and repetition on top of Value. kKey is the field's key.
template <typename M>
struct Member {
  using V = Value<M>;
  static constexpr WireType kType = V::kType;
  template <uint64_t kKey>
  static size_t Size(const M& m) {
    return V::IsDefault(m) ? 0 : VarintSize(kKey) + V::Size(m);
  }
  template <uint64_t kKey>
  CORVEX_FIELD_INLINE static void Write(BackWriter& w, const M& m) {
    if (V::IsDefault(m)) return;
    V::Write(w, m);
    w.PlainVarint(kKey);
  }
};

template <typename T>
struct Member<std::optional<T>> {
  using V = Value<T>;
  static constexpr WireType kType = V::kType;
  template <uint64_t kKey>
  static size_t Size(const std::optional<T>& m) {
    return m ? VarintSize(kKey) + V::Size(*m) : 0;
  }
  template <uint64_t kKey>
  CORVEX_FIELD_INLINE static void Write(BackWriter& w, const std::optional<T>& m) {
    if (!m) return;
    V::Write(w, *m);
    w.PlainVarint(kKey);
  }
};

template <RepeatedEntry T>
struct Member<std::vector<T>> {
  using V = Value<typename Pointee<T>::type>;
  static constexpr WireType kType = V::kType;
  static_assert(kType == WireType::kBytes, "repeated scalars (packed or not) are not needed yet");
  template <uint64_t kKey>
  static size_t Size(const std::vector<T>& list) {
    size_t n = list.size() * VarintSize(kKey);
    for (const auto& v : list) n += V::Size(Deref(v));
    return n;
  }
  template <uint64_t kKey>
  CORVEX_FIELD_INLINE static void Write(BackWriter& w, const std::vector<T>& list) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      V::Write(w, Deref(*it));
      w.PlainVarint(kKey);
    }
  }
};

template <typename P>
struct MemberPtr;
template <typename C, typename M>
struct MemberPtr<M C::*> {
  using Class = C;
  using Type = M;
};

}  // namespace record_codec

// A field: its number, its name in error texts and the member that holds it.
template <uint32_t kNumber, FieldName kName, auto kMember>
struct F {
  using Record = typename record_codec::MemberPtr<decltype(kMember)>::Class;
  using M = record_codec::Member<typename record_codec::MemberPtr<decltype(kMember)>::Type>;
  static constexpr uint64_t kKey = MakeKey(kNumber, M::kType);
  static constexpr FieldSpec kSpec{static_cast<int32_t>(kNumber), M::kType, kName.view()};

  static size_t Size(const Record& r) { return M::template Size<kKey>(r.*kMember); }
  CORVEX_FIELD_INLINE static void Write(BackWriter& w, const Record& r) {
    M::template Write<kKey>(w, r.*kMember);
  }
};

// One member of a oneof: the variant `kMember` while it holds Alt, written even when empty.
template <uint32_t kNumber, FieldName kName, auto kMember, typename Alt>
struct OneOf {
  using Record = typename record_codec::MemberPtr<decltype(kMember)>::Class;
  using V = record_codec::Value<Alt>;
  static constexpr uint64_t kKey = MakeKey(kNumber, V::kType);
  static constexpr FieldSpec kSpec{static_cast<int32_t>(kNumber), V::kType, kName.view()};

  static size_t Size(const Record& r) {
    const Alt* v = std::get_if<Alt>(&(r.*kMember));
    return v ? VarintSize(kKey) + V::Size(*v) : 0;
  }
  CORVEX_FIELD_INLINE static void Write(BackWriter& w, const Record& r) {
    if (const Alt* v = std::get_if<Alt>(&(r.*kMember))) {
      V::Write(w, *v);
      w.PlainVarint(kKey);
    }
  }
};

template <typename... Fs>
struct FieldList {
  static_assert(sizeof...(Fs) > 0);
  using Record = typename std::tuple_element_t<0, std::tuple<Fs...>>::Record;
  static_assert((std::is_same_v<typename Fs::Record, Record> && ...),
                "every field of a list belongs to the same record");

  // The table the decoder reads with (DecodeMessage's index is the position here).
  static constexpr FieldSpec kFields[] = {Fs::kSpec...};

  static size_t Size(const Record& r) {
    size_t n = (Fs::Size(r) + ...);
    if constexpr (requires { r.XXX_unrecognized; }) n += r.XXX_unrecognized.size();
    return n;
  }
  // Back to front: the unknown fields, then the fields from the last to the first.
  CORVEX_FIELD_INLINE static void WriteBack(const Record& r, BackWriter& w) {
    if constexpr (requires { r.XXX_unrecognized; }) w.Raw(r.XXX_unrecognized);
    WriteReversed(r, w, std::make_index_sequence<sizeof...(Fs)>{});
  }

 private:
  template <size_t... I>
  CORVEX_FIELD_INLINE static void WriteReversed(const Record& r, BackWriter& w,
                                                std::index_sequence<I...>) {
    using All = std::tuple<Fs...>;
    (std::tuple_element_t<sizeof...(Fs) - 1 - I, All>::Write(w, r), ...);
  }
};

}  // namespace corvex::protowire

#undef CORVEX_FIELD_INLINE
