/*
 * Utf8Sequence does the decoding and the other two walk a text with it, one sequence at a time;
 * they differ in what a 0 does: IsUtf8 stops, ValidUtf8 substitutes and goes on.
 */
#include "platform/text/utf8.h"

namespace corvex::text {

size_t Utf8Sequence(std::string_view s, uint32_t* code_point) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || len > s.size()) return 0;
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t k = 1; k < len; k++) {
    auto cc = static_cast<unsigned char>(s[k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  // The shortest-form limits need the assembled value: C0 AF gives 0x2F, below 0x80, so it is
  // overlong.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) {
    return 0;
  }
  *code_point = cp;
  return len;
}

bool IsUtf8(std::string_view s) {
  while (!s.empty()) {
    uint32_t cp;
    size_t n = Utf8Sequence(s, &cp);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    uint32_t cp = 0;
    size_t len = Utf8Sequence(s, &cp);
    if (len == 0) {
      out += kReplacementChar;
      // One byte is dropped per failure, so the loop advances and a sequence starting at the very
      // next byte is still found.
      len = 1;
    } else {
      out.append(s.substr(0, len));
    }
    s.remove_prefix(len);
  }
  return out;
}

}  // namespace corvex::text
