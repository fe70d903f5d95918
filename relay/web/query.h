// QueryValue: the first value of a query parameter of a request target, as a browser
// encodes forms: "a=1&b=x%20y" gives "x y" for "b" ("+" is a space too). A parameter
// given without "=" has the empty value; an undecodable "%" escape is kept as it is.
//
// Thread safety: a pure function.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvex::relay::web {

std::optional<std::string> QueryValue(std::string_view target, std::string_view key);

}  // namespace corvex::relay::web
