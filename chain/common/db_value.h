// DBValue: a value as a database driver hands it over, for the Scan/Value forms of the
// fixed-size value types (null, integer, float, boolean, bytes or text).
//
// Thread safety: plain data.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace corvex::common {

using DBValue =
    std::variant<std::monostate, int64_t, double, bool, std::vector<uint8_t>, std::string>;

// The name of the held type as the scan errors print it: "<nil>", "int64", "float64",
// "bool", "[]uint8" or "string".
const char* DBValueTypeName(const DBValue& v);

}  // namespace corvex::common
