// UTF-8 as text from outside may break it: the one reader of sequences, for validators and
// for writers that put U+FFFD in place of what is not UTF-8.
//
// Utf8Sequence: the length of the well-formed UTF-8 sequence at the start of `s` (1 to 4)
// with its code point, or 0 when there is none there: an empty text, a stray continuation
// byte, a cut sequence, an overlong form, a surrogate (U+D800..U+DFFF) or a value past
// U+10FFFF.
//
// IsUtf8: whether the whole text is such sequences. ValidUtf8: the text with each byte
// that starts no sequence replaced by U+FFFD.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvex::text {

// The UTF-8 replacement character U+FFFD.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

size_t Utf8Sequence(std::string_view s, uint32_t* code_point);
bool IsUtf8(std::string_view s);
std::string ValidUtf8(std::string_view s);

}  // namespace corvex::text
