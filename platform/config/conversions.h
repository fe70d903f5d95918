// Conversions from a stored Value to the types the getters give.
//
// The rules operators can rely on:
//   bool      true/false, or the words 1 t T TRUE true True and 0 f F FALSE false False;
//             an integer is true when it is not zero
//   integer   an integer, a bool (1/0), a float (truncated), or decimal text with an
//             optional sign
//   unsigned  as integer, but never negative
//   float     a number or decimal text
//   duration  a duration, an integer (nanoseconds), or text such as "300ms", "1.5h",
//             "2h45m" (units ns, us, ms, s, m, h); "0" alone is zero
//   text      text as is; other scalars in their usual text form; a list gives ""
//   list      a list, or text split at white space
// Every failure is an Error that never quotes the value: callers add the value where
// it is not a secret.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/config/value.h"
#include "platform/error/error.h"

namespace corvex::config {

Expected<bool> ParseBool(std::string_view text);
Expected<Duration> ParseDuration(std::string_view text);

Expected<std::string> ToString(const Value& v);
Expected<bool> ToBool(const Value& v);
Expected<int64_t> ToInt(const Value& v);
Expected<uint64_t> ToUint(const Value& v);
Expected<double> ToDouble(const Value& v);
Expected<Duration> ToDuration(const Value& v);
Expected<StringList> ToStringList(const Value& v);

}  // namespace corvex::config
