// How a record declares its RLP form: the list of its fields, in order, with their
// options and the record's type name for error texts. See rlp.h for the usage guide.
//
//   CORVEX_RLP_RECORD(Vote, "core.Vote", Height, Block, (Stake, "nil"), (Sigs, "tail"));
//
// The macro stands at namespace scope right after the type, in the type's namespace.
// It defines a constexpr function found by argument-dependent lookup, so it can only
// name public members (the private ones take no part in the encoding), and it checks
// the declaration when it compiles: the option words, "tail" on the last field and on
// a variable-length list, and that no field has a type the codec cannot handle.
//
// The same declaration can be written out by hand with rlp::Record and rlp::Field; such
// a declaration is checked when the type is first used instead, and Encode/Decode then
// fail with the codec's texts ("rlp: unknown struct tag ..."), each time it is used.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "chain/rlp/type_name.h"

namespace corvex::rlp {

// Field options: "nil", "tail", "-".
inline constexpr unsigned kTagNil = 1;
inline constexpr unsigned kTagTail = 2;
inline constexpr unsigned kTagIgnored = 4;

template <class C, class M>
struct FieldDesc {
  using Class = C;
  using Type = M;
  M C::*ptr;
  std::string_view name;     // the field's name in error texts ("Items")
  std::string_view options;  // comma-separated option words ("nil, tail")
};

template <class T, class... F>
struct RecordDesc {
  using type = T;
  std::string_view name;  // "core.Vote"
  std::tuple<F...> fields;
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(M C::*ptr, std::string_view name, std::string_view options = {}) {
  return {ptr, name, options};
}

template <class T, class... F>
constexpr RecordDesc<T, F...> Record(std::string_view name, F... fields) {
  return {name, std::tuple<F...>(fields...)};
}

namespace detail {

struct ParsedOptions {
  unsigned tags = 0;
  std::string_view bad_word;  // the first word that is no option, when not empty
  bool bad = false;
};

constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits the option text at commas and trims each word; the first unknown word ends it.
constexpr ParsedOptions ParseOptions(std::string_view text) {
  ParsedOptions out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view word =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!word.empty() && IsSpace(word.front())) word.remove_prefix(1);
    while (!word.empty() && IsSpace(word.back())) word.remove_suffix(1);
    if (word.empty()) {
    } else if (word == "-") {
      out.tags |= kTagIgnored;
    } else if (word == "nil") {
      out.tags |= kTagNil;
    } else if (word == "tail") {
      out.tags |= kTagTail;
    } else {
      out.bad = true;
      out.bad_word = word;
      return out;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Lookup anchors so that the calls below find the declarations by ADL only.
void RlpRecordOf() = delete;
void RlpTypeNameOf() = delete;

template <class T>
concept HasRecordDecl = requires(const T* p) {
  { RlpRecordOf(p) };
} && std::is_same_v<typename decltype(RlpRecordOf(static_cast<const T*>(nullptr)))::type, T>;

template <class T>
concept HasNameDecl = requires(const T* p) {
  { RlpTypeNameOf(p) };
} && std::is_same_v<typename decltype(RlpTypeNameOf(static_cast<const T*>(nullptr)))::type, T>;

template <class T>
constexpr auto RecordOf() {
  return RlpRecordOf(static_cast<const T*>(nullptr));
}

template <class T>
constexpr size_t FieldCount() {
  return std::tuple_size_v<decltype(RecordOf<T>().fields)>;
}

template <class T, size_t I>
constexpr auto FieldOf() {
  return std::get<I>(RecordOf<T>().fields);
}

template <class T, size_t I>
using FieldType = typename decltype(FieldOf<T, I>())::Type;

template <class T, size_t I>
constexpr unsigned FieldTags() {
  return ParseOptions(FieldOf<T, I>().options).tags;
}

}  // namespace detail
}  // namespace corvex::rlp

// ---- The declaration macros ----

#define CORVEX_RLP_PARENS ()
#define CORVEX_RLP_EXPAND(...) CORVEX_RLP_EXPAND4(CORVEX_RLP_EXPAND4(CORVEX_RLP_EXPAND4(__VA_ARGS__)))
#define CORVEX_RLP_EXPAND4(...) CORVEX_RLP_EXPAND3(CORVEX_RLP_EXPAND3(CORVEX_RLP_EXPAND3(__VA_ARGS__)))
#define CORVEX_RLP_EXPAND3(...) CORVEX_RLP_EXPAND2(CORVEX_RLP_EXPAND2(CORVEX_RLP_EXPAND2(__VA_ARGS__)))
#define CORVEX_RLP_EXPAND2(...) CORVEX_RLP_EXPAND1(CORVEX_RLP_EXPAND1(CORVEX_RLP_EXPAND1(__VA_ARGS__)))
#define CORVEX_RLP_EXPAND1(...) __VA_ARGS__
#define CORVEX_RLP_FOR_EACH(m, ...) \
  __VA_OPT__(CORVEX_RLP_EXPAND(CORVEX_RLP_FOR_EACH_HELPER(m, __VA_ARGS__)))
#define CORVEX_RLP_FOR_EACH_HELPER(m, a1, ...) \
  m(a1) __VA_OPT__(, CORVEX_RLP_FOR_EACH_AGAIN CORVEX_RLP_PARENS(m, __VA_ARGS__))
#define CORVEX_RLP_FOR_EACH_AGAIN() CORVEX_RLP_FOR_EACH_HELPER

// A field is written `Name` or `(Name, "options")`.
#define CORVEX_RLP_CAT(a, b) CORVEX_RLP_CAT_(a, b)
#define CORVEX_RLP_CAT_(a, b) a##b
#define CORVEX_RLP_PROBE(...) ~, 1,
#define CORVEX_RLP_SECOND(a, b, ...) b
#define CORVEX_RLP_IS_PAREN(x) CORVEX_RLP_IS_PAREN_(CORVEX_RLP_PROBE x, 0, ~)
#define CORVEX_RLP_IS_PAREN_(...) CORVEX_RLP_SECOND(__VA_ARGS__)
#define CORVEX_RLP_IF_0(t, f) f
#define CORVEX_RLP_IF_1(t, f) t
#define CORVEX_RLP_FIELD(x) \
  CORVEX_RLP_CAT(CORVEX_RLP_IF_, CORVEX_RLP_IS_PAREN(x))(CORVEX_RLP_FIELD_OPT x, CORVEX_RLP_FIELD_PLAIN(x))
#define CORVEX_RLP_FIELD_PLAIN(name) ::corvex::rlp::Field(&Self::name, #name)
#define CORVEX_RLP_FIELD_OPT(name, options) ::corvex::rlp::Field(&Self::name, #name, options)

// Declares the RLP form of record T (see rlp.h). Fields are listed in declaration order.
#define CORVEX_RLP_RECORD(T, go_name, ...)                                         \
  [[maybe_unused]] constexpr auto RlpRecordOf(const T*) {                          \
    using Self = T;                                                                \
    return ::corvex::rlp::Record<Self>(                                            \
        go_name __VA_OPT__(, CORVEX_RLP_FOR_EACH(CORVEX_RLP_FIELD, __VA_ARGS__))); \
  }                                                                                \
  static_assert(::corvex::rlp::detail::RecordDeclOk<T>(),                          \
                "rlp: bad record declaration of " #T                               \
                ": unknown option word, \"tail\" not on the last field or not on " \
                "a variable-length list, or a field type the codec cannot handle")
