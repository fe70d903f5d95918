// AppendJSONString: a text as a JSON string, quotes included, the way the relay node's
// JSON texts write it.
//
// '"' and '\' are escaped, control characters as \b \f \n \r \t or \u00XX; U+2028 and
// U+2029 as \u2028 and \u2029, so that the text is also safe inside JavaScript; with
// `html_safe`, '<', '>' and '&' as \u003c, \u003e and \u0026. Bytes that are not UTF-8
// become U+FFFD, one for each byte, so a text from outside never makes the writer fail.
// Runs of plain ASCII are copied whole: log lines are mostly that.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvex::relay::common {

void AppendJSONString(std::string* out, std::string_view s, bool html_safe = false);

}  // namespace corvex::relay::common
