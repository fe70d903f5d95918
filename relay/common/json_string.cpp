/*
 * Appends a text as a quoted JSON string in one pass over its bytes. A table built at compile time
 * sorts bytes into those copied as they are and those that need a decision. The loop copies the
 * longest plain run, then handles the one byte or UTF-8 sequence that stopped it, and repeats.
 */
#include "relay/common/json_string.h"

#include <array>

#include "platform/text/utf8.h"

namespace corvex::relay::common {

namespace {

// 0: copy as is; 1: needs a look (escape, HTML character or a non-ASCII byte).
constexpr std::array<uint8_t, 256> MakeTable(bool html) {
  std::array<uint8_t, 256> t{};
  // 0x7f stays 0 and is copied raw, since JSON requires escapes only below 0x20.
  for (int c = 0; c < 256; c++) t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
  if (html) t['<'] = t['>'] = t['&'] = 1;
  return t;
}
constexpr auto kPlain = MakeTable(false);
constexpr auto kHtml = MakeTable(true);

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendJSONString(std::string* out, std::string_view s, bool html_safe) {
  const auto& table = html_safe ? kHtml : kPlain;
  // Room for the text and its two quotes; escapes may still make the string grow.
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && table[static_cast<unsigned char>(s[run])] == 0) run++;
    out->append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      uint32_t cp = 0;
      size_t len = text::Utf8Sequence(s.substr(i), &cp);
      // No sequence starts here, so one byte is replaced and the next is tried afresh: a cut-short
      // E2 82 gives two U+FFFD.
      if (len == 0) {
        out->append(text::kReplacementChar);
        i++;
      } else if (cp == 0x2028 || cp == 0x2029) {
        out->append(cp == 0x2028 ? "\\u2028" : "\\u2029");
        i += len;
      } else {
        out->append(s.data() + i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:  // other controls and, when HTML-safe, < > &
        out->append("\\u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xf]);
    }
    i++;
  }
  out->push_back('"');
}

}  // namespace corvex::relay::common
