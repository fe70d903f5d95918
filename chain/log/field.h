// Field: one key=value item of a log line, and how secrets are kept out of it.
//
// A FieldValue refers to the caller's value without copying it; it is read only while
// the line is formatted, inside the logging call, so temporaries are fine:
//
//   logger.Info("started", {{"peers", 3}, {"name", std::string("x")}, {"err", err}});
//
// Values are numbers, bools, texts, Errors (shown by their message) and any type with a
// fmt formatter (its default text form).
//
// Secrets. A field whose key IsSecretName calls secret ("password", "mnemonic", "key",
// in any case) shows "[redacted]" in place of its value, and a type that declares itself
// secret (IsLogSecret below) does not compile as a field or a format argument at all.
// Either way the value reaches a line only when the caller wraps it, visibly:
//
//   logger.Info("Using key", {{"pubKey", log::Reveal(pub_hex)}});
//
// Thread safety: plain values; a FieldValue must not outlive what it refers to.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/error/error.h"

namespace corvex::log {

// A type holding key material declares `static constexpr bool kLogSecret = true;` (or
// specialises IsLogSecret) so that it can reach a log line only through Reveal.
template <class T>
    struct IsLogSecret : std::bool_constant < requires {
  requires T::kLogSecret;
} > {};
template <class T>
inline constexpr bool kIsLogSecret = IsLogSecret<std::remove_cvref_t<T>>::value;

// The caller's statement that this value may be shown although its key or its type says
// secret. Also usable as a format argument.
template <class T>
struct Revealed {
  const T& value;
};
template <class T>
Revealed<T> Reveal(const T& v) {
  return Revealed<T>{v};
}

template <class T>
struct IsRevealed : std::false_type {};
template <class T>
struct IsRevealed<Revealed<T>> : std::true_type {};

class FieldValue {
 public:
  enum class Kind : uint8_t { kInt, kUint, kFloat, kBool, kText, kError, kCustom, kFormatted };

  FieldValue(bool b) : kind_(Kind::kBool) { u_.b = b; }
  template <std::signed_integral T>
  FieldValue(T v) : kind_(Kind::kInt) {
    u_.i = v;
  }
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FieldValue(T v) : kind_(Kind::kUint) { u_.u = v; }
  template <std::floating_point T>
  FieldValue(T v) : kind_(Kind::kFloat) {
    u_.d = static_cast<double>(v);
  }
  FieldValue(const char* s) : kind_(Kind::kText) { SetText(s); }
  FieldValue(std::string_view s) : kind_(Kind::kText) { SetText(s); }
  FieldValue(const std::string& s) : kind_(Kind::kText) { SetText(s); }
  FieldValue(const corvex::Error& e) : kind_(Kind::kError) { u_.err = &e; }
  template <class T>
  FieldValue(Revealed<T> r) : FieldValue(Unchecked{}, r.value) {
    revealed_ = true;
  }
  // A secret type matches no constructor: it reaches a line only through Reveal.
  template <class T>
  requires(!std::is_arithmetic_v<T> && !std::is_convertible_v<const T&, std::string_view> &&
           !std::is_same_v<T, corvex::Error> && !IsRevealed<T>::value && !kIsLogSecret<T>)
      FieldValue(const T& v)
      : FieldValue(Unchecked{}, v) {}

  // A value already in its text form (fields bound to a logger keep their text).
  static FieldValue Formatted(std::string_view text, bool is_text, bool revealed) {
    FieldValue v(text);
    v.kind_ = is_text ? Kind::kText : Kind::kFormatted;
    v.revealed_ = revealed;
    return v;
  }

  Kind kind() const { return kind_; }
  bool revealed() const { return revealed_; }
  // Texts and errors follow the quoting rule of the plain layout; others never quote.
  bool IsText() const { return kind_ == Kind::kText || kind_ == Kind::kError; }
  // Appends the value's default text form.
  void AppendTo(std::string* out) const;

 private:
  struct Unchecked {};
  template <class T>
  FieldValue(Unchecked, const T& v) {
    if constexpr (std::is_arithmetic_v<T> || std::is_convertible_v<const T&, std::string_view> ||
                  std::is_same_v<T, corvex::Error>) {
      *this = FieldValue(v);
    } else {
      static_assert(fmt::is_formattable<T>::value, "a log field needs a fmt formatter");
      kind_ = Kind::kCustom;
      u_.custom.p = &v;
      u_.custom.fn = [](const void* p, std::string* out) {
        fmt::format_to(std::back_inserter(*out), "{}", *static_cast<const T*>(p));
      };
    }
  }
  void SetText(std::string_view s) {
    u_.s.p = s.data();
    u_.s.n = s.size();
  }

  Kind kind_ = Kind::kText;
  bool revealed_ = false;
  union U {
    int64_t i;
    uint64_t u;
    double d;
    bool b;
    struct {
      const char* p;
      size_t n;
    } s;
    const corvex::Error* err;
    struct {
      const void* p;
      void (*fn)(const void*, std::string*);
    } custom;
  } u_{};
};

struct Field {
  std::string_view key;
  FieldValue value;
};

// A float's default text form: the shortest text that reads back, in exponent form when
// the decimal exponent is below -4 or 6 and above ("1e+06", "123456", "0.5", "1e-05",
// "NaN", "+Inf").
void AppendFloat(double d, std::string* out);

}  // namespace corvex::log

template <class T>
struct fmt::formatter<corvex::log::Revealed<T>> : fmt::formatter<T> {
  template <class Ctx>
  auto format(const corvex::log::Revealed<T>& r, Ctx& ctx) const {
    return fmt::formatter<T>::format(r.value, ctx);
  }
};
