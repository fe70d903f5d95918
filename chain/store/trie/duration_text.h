// DurationText: the text form of a duration in the node database's log lines: a decimal
// number with its unit, the fraction trimmed of trailing zeros: "0s", "850ns", "1.5µs",
// "1.5ms", "2.000001s", "1m2.5s", "3h0m0s".
//
// Thread safety: a pure function.
#pragma once

#include <cstdint>
#include <string>

namespace corvex::trie {

std::string DurationText(int64_t nanoseconds);

}  // namespace corvex::trie
