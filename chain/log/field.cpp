/*
 * Turns a FieldValue into its default text and appends it to the caller's string. AppendTo
 * switches on the kind tag, which names the union member that is live, and hands floats to
 * AppendFloat and custom types to the function pointer stored beside them.
 */
#include "chain/log/field.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace corvex::log {

void AppendFloat(double d, std::string* out) {
  if (std::isnan(d)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(d)) {
    out->append(d > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  int exp = 0;
  size_t e = s.find('e');
  const char* p = s.data() + e + 1;
  // std::from_chars takes no leading plus, so it is skipped. "1.23456e+05" gives 5 and goes on to
  // the fixed form "123456", while "1e+06" gives 6 and is kept.
  if (*p == '+') p++;
  std::from_chars(p, s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) {
    out->append(s);
    return;
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out->append(buf, fixed.ptr - buf);
}

void FieldValue::AppendTo(std::string* out) const {
  switch (kind_) {
    case Kind::kInt:
      fmt::format_to(std::back_inserter(*out), "{}", u_.i);
      return;
    case Kind::kUint:
      fmt::format_to(std::back_inserter(*out), "{}", u_.u);
      return;
    case Kind::kFloat:
      AppendFloat(u_.d, out);
      return;
    case Kind::kBool:
      out->append(u_.b ? "true" : "false");
      return;
    case Kind::kText:
    case Kind::kFormatted:
      out->append(u_.s.p, u_.s.n);
      return;
    case Kind::kError:
      out->append(u_.err->ok() ? std::string_view("<nil>") : u_.err->message());
      return;
    case Kind::kCustom:
      u_.custom.fn(u_.custom.p, out);
      return;
  }
}

}  // namespace corvex::log
