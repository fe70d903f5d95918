/*
 * Cuts a byte stream into JSON texts and takes accepted texts apart without building a tree.
 * Scanner does the checking, one byte at a time: ValueReader::Next feeds it from a buffer that it
 * refills from the stream, and IsValidJson feeds it a complete text. The splitting functions check
 * almost nothing and rely on matching quotes and brackets, so a text must have passed the scanner
 * before it reaches them. They hand out views into the caller's text, which has to outlive the
 * results.
 */
#include "chain/rpc/jsonrpc2/json_scan.h"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/rpc/codec.h"

namespace corvex::rpc::jsonrpc2 {

// These act as error kinds: ScanError wraps ErrSyntaxError around a text that names the offending
// byte or number, while the two limit errors are returned as they are.
const corvex::Error ErrSyntaxError("json: invalid JSON text");
const corvex::Error ErrTooLarge("json: value exceeds the size limit");
const corvex::Error ErrTooDeep("json: value exceeds the nesting limit");

namespace {

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
// Returns -1 for a byte that is not a hex digit; 'b' gives 98 - 97 + 10 = 11.
int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A push scanner in the manner of a table-driven lexer: one byte at a time, so that a
// value may arrive in any number of pieces. It keeps no copy of the text.
class Scanner {
 public:
  // kDone means the byte just fed was the value's last. kDoneBefore means the value ended one byte
  // earlier and this byte must not be consumed; it arises only for a number at the top level, as
  // for the space in "12 ".
  enum class Step { kMore, kDone, kDoneBefore, kError };

  explicit Scanner(int max_depth) : max_depth_(max_depth) {}

  // Makes one state transition. Callers have to stop at kError: there is no error state, so a
  // further byte would be judged by whatever state the bad one left behind.
  Step Feed(uint8_t c) {
    switch (st_) {
      case kBegin:
      case kValue:
        if (IsSpace(c)) return Step::kMore;
        return BeginValue(c);
      // Entered only right after '['. After a comma the state is kValue instead, which is why "[]"
      // passes and "[1,]" fails.
      case kValueOrClose:
        if (IsSpace(c)) return Step::kMore;
        if (c == ']') return Close();
        return BeginValue(c);
      case kKeyOrClose:
        if (IsSpace(c)) return Step::kMore;
        if (c == '}') return Close();
        [[fallthrough]];
      case kKey:
        if (IsSpace(c)) return Step::kMore;
        if (c != '"') return Bad(c);
        key_ = true;
        st_ = kStr;
        return Step::kMore;
      case kColon:
        if (IsSpace(c)) return Step::kMore;
        if (c != ':') return Bad(c);
        st_ = kValue;
        return Step::kMore;
      // EndValue enters this state only with a container still open, so stack_.back() is valid
      // here. Comparing it with the closing byte refuses "[1}".
      case kAfter:
        if (IsSpace(c)) return Step::kMore;
        if (c == ',') {
          st_ = stack_.back() == '{' ? kKey : kValue;
          return Step::kMore;
        }
        if ((c == '}' && stack_.back() == '{') || (c == ']' && stack_.back() == '[')) {
          return Close();
        }
        return Bad(c);
      case kStr:
        if (need_low_ && c != '\\') return Bad(c);
        if (c == '"') {
          // The same state reads names and string values; key_ decides whether a colon must follow
          // or the value is finished.
          if (key_) {
            key_ = false;
            st_ = kColon;
            return Step::kMore;
          }
          return EndValue();
        }
        if (c == '\\') {
          st_ = kEsc;
          return Step::kMore;
        }
        if (c < 0x20) return Bad(c);
        if (c < 0x80) return Step::kMore;
        // The first byte of a multi-byte sequence fixes how many follow and the range of
        // the next one, which rules out overlong forms, surrogates and code points above
        // U+10FFFF.
        lo_ = 0x80;
        hi_ = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
          left_ = 1;
        } else if (c == 0xE0) {
          left_ = 2, lo_ = 0xA0;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
          left_ = 2;
        } else if (c == 0xED) {
          // ED 9F BF is U+D7FF; ED A0 80 would be U+D800, the first surrogate.
          left_ = 2, hi_ = 0x9F;
        } else if (c == 0xF0) {
          left_ = 3, lo_ = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
          left_ = 3;
        } else if (c == 0xF4) {
          // F4 8F BF BF is U+10FFFF, the last code point.
          left_ = 3, hi_ = 0x8F;
        } else {
          // Reached for a continuation byte with no lead (80 to BF), for C0 and C1, which could
          // only begin overlong forms, and for F5 to FF.
          return Bad(c);
        }
        st_ = kUtf8;
        return Step::kMore;
      case kUtf8:
        if (c < lo_ || c > hi_) return Bad(c);
        // Only the byte right after the lead has a narrowed range; later ones take the full 80 to
        // BF.
        lo_ = 0x80;
        hi_ = 0xBF;
        if (--left_ == 0) st_ = kStr;
        return Step::kMore;
      case kEsc:
        if (need_low_ && c != 'u') return Bad(c);
        switch (c) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            st_ = kStr;
            return Step::kMore;
          case 'u':
            left_ = 4;
            hex_ = 0;
            st_ = kHex;
            return Step::kMore;
          default:
            return Bad(c);
        }
      case kHex: {
        int v = HexValue(c);
        if (v < 0) return Bad(c);
        hex_ = hex_ * 16 + static_cast<uint32_t>(v);
        if (--left_ > 0) return Step::kMore;
        bool high = hex_ >= 0xD800 && hex_ <= 0xDBFF;
        bool low = hex_ >= 0xDC00 && hex_ <= 0xDFFF;
        if (need_low_) {
          if (!low) return Bad(c);
          need_low_ = false;
        } else if (low) {
          return Bad(c);
        } else if (high) {
          need_low_ = true;
        }
        st_ = kStr;
        return Step::kMore;
      }
      case kNeg:
      case kZero:
      case kInt:
      case kDot:
      case kFrac:
      case kExp:
      case kExpSign:
      case kExpDigit:
        return NumberByte(c);
      case kLit:
        // lit_ points at the letters still expected. The last one ends the value at once, so a
        // literal, unlike a number, needs no following byte to be recognised as complete.
        if (c != static_cast<uint8_t>(*lit_)) return Bad(c);
        if (*++lit_ == '\0') return EndValue();
        return Step::kMore;
      case kDone:
        return Bad(c);
    }
    return Bad(c);
  }

  // One byte in a number; the number's text is kept to check its range at its end.
  Step NumberByte(uint8_t c) {
    switch (st_) {
      case kNeg:
        if (c == '0') return NumberTo(kZero, c);
        if (IsDigit(c)) return NumberTo(kInt, c);
        return Bad(c);
      // No digit may follow a leading zero. In "[01]" the 1 ends the number 0 and is then refused,
      // since only a comma or a bracket can come next.
      case kZero:
        if (c == '.') return NumberTo(kDot, c);
        if (c == 'e' || c == 'E') return NumberTo(kExp, c);
        return EndNumber(c);
      case kInt:
        if (IsDigit(c)) return NumberTo(kInt, c);
        if (c == '.') return NumberTo(kDot, c);
        if (c == 'e' || c == 'E') return NumberTo(kExp, c);
        return EndNumber(c);
      case kDot:
        if (IsDigit(c)) return NumberTo(kFrac, c);
        return Bad(c);
      case kFrac:
        if (IsDigit(c)) return NumberTo(kFrac, c);
        if (c == 'e' || c == 'E') return NumberTo(kExp, c);
        return EndNumber(c);
      case kExp:
        if (c == '+' || c == '-') return NumberTo(kExpSign, c);
        if (IsDigit(c)) return NumberTo(kExpDigit, c);
        return Bad(c);
      case kExpSign:
        if (IsDigit(c)) return NumberTo(kExpDigit, c);
        return Bad(c);
      case kExpDigit:
        if (IsDigit(c)) return NumberTo(kExpDigit, c);
        return EndNumber(c);
      default:
        return Bad(c);
    }
  }

  // Whether the text seen so far is a whole value when the input ends here: a number
  // at the top level has no closing character. A number out of range fails here too, with
  // error() set.
  bool CompleteAtEnd() {
    if (st_ == kDone) return true;
    // Only these four states can end a number: "-", "1." and "1e" are still unfinished. error()
    // stays empty for them, which lets ValueReader::Next tell a truncated text from a number out
    // of range.
    if (!stack_.empty() || !(st_ == kZero || st_ == kInt || st_ == kFrac || st_ == kExpDigit)) {
      return false;
    }
    if (!NumberInRange()) {
      OutOfRange();
      return false;
    }
    st_ = kDone;
    return true;
  }
  bool Started() const { return st_ != kBegin; }
  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  enum State {
    kBegin,
    kValue,
    kValueOrClose,
    kKeyOrClose,
    kKey,
    kColon,
    kAfter,
    kStr,
    kUtf8,
    kEsc,
    kHex,
    kNeg,
    kZero,
    kInt,
    kDot,
    kFrac,
    kExp,
    kExpSign,
    kExpDigit,
    kLit,
    kDone,
  };

  Step To(State s) {
    st_ = s;
    return Step::kMore;
  }

  Step BeginValue(uint8_t c) {
    switch (c) {
      case '{':
      case '[':
        // Checked before the push, so max_depth_ containers may be open at once: with a limit of
        // 2, "[[" passes and a third bracket fails.
        if (static_cast<int>(stack_.size()) >= max_depth_) {
          too_deep_ = true;
          return Step::kError;
        }
        stack_.push_back(static_cast<char>(c));
        st_ = c == '{' ? kKeyOrClose : kValueOrClose;
        return Step::kMore;
      case '"':
        key_ = false;
        return To(kStr);
      case '-':
        num_.assign(1, '-');
        return To(kNeg);
      case '0':
        num_.assign(1, '0');
        return To(kZero);
      case 't':
        lit_ = "rue";
        return To(kLit);
      case 'f':
        lit_ = "alse";
        return To(kLit);
      case 'n':
        lit_ = "ull";
        return To(kLit);
      default:
        if (IsDigit(c)) {
          num_.assign(1, static_cast<char>(c));
          return To(kInt);
        }
        return Bad(c);
    }
  }

  // Callers have already matched the bracket against the open container, so the stack is not
  // empty.
  Step Close() {
    stack_.pop_back();
    return EndValue();
  }

  Step EndValue() {
    if (stack_.empty()) {
      st_ = kDone;
      return Step::kDone;
    }
    st_ = kAfter;
    return Step::kMore;
  }

  Step NumberTo(State s, uint8_t c) {
    num_.push_back(static_cast<char>(c));
    return To(s);
  }

  // A number ends at the first byte that cannot continue it; that byte belongs to what
  // follows.
  Step EndNumber(uint8_t c) {
    // The range check comes first, because after EndValue the number counts as accepted.
    if (!NumberInRange()) return OutOfRange();
    if (EndValue() == Step::kDone) return Step::kDoneBefore;
    // EndValue has set kAfter, so the byte is judged again as what follows the number. In "[1]"
    // the ']' first ends the 1 and then closes the array, and this call returns kDone.
    return Feed(c);
  }

  // Whether the number read is within a double's range, as the JSON library that decodes
  // the accepted text requires (it refuses an infinite result as "number overflow"; a value
  // too small for a double becomes zero there and is accepted here too). Without an
  // exponent, fewer than 300 digits always fit.
  bool NumberInRange() const {
    // "1e400" has an exponent, so it goes to strtod, becomes infinite and is refused; "1e-400"
    // becomes zero and passes.
    if (num_.size() < 300 && num_.find_first_of("eE") == std::string::npos) return true;
    return std::isfinite(std::strtod(num_.c_str(), nullptr));
  }

  Step OutOfRange() {
    // A number can be as long as the input limits allow, so the message shows only its first 40
    // characters.
    constexpr size_t kShown = 40;
    std::string shown = num_.size() > kShown ? num_.substr(0, kShown) + "..." : num_;
    error_ = "json: number " + shown + " is out of range";
    return Step::kError;
  }

  Step Bad(uint8_t c) {
    // Printable bytes are shown as they are, others in hex: a line feed reads "invalid byte 0x0a".
    if (c >= 0x20 && c < 0x7F) {
      error_ = std::string("json: invalid character '") + static_cast<char>(c) + "'";
    } else {
      static const char* kHexDigits = "0123456789abcdef";
      error_ = std::string("json: invalid byte 0x") + kHexDigits[c >> 4] + kHexDigits[c & 15];
    }
    return Step::kError;
  }

  const int max_depth_;
  State st_ = kBegin;
  // One '{' or '[' for each open container, innermost last; its size is the nesting depth.
  std::string stack_;
  bool key_ = false;
  bool need_low_ = false;  // a high surrogate escape waits for its low half
  // Counts the continuation bytes still due in kUtf8 or the hex digits still due in kHex; the two
  // states never overlap, so they share it.
  int left_ = 0;
  uint8_t lo_ = 0x80, hi_ = 0xBF;
  uint32_t hex_ = 0;
  const char* lit_ = "";
  std::string num_;  // the number being read
  bool too_deep_ = false;
  std::string error_;
};

corvex::Error ScanError(const Scanner& sc) {
  // Tested first because the depth failure sets only its flag and leaves error() empty.
  if (sc.too_deep()) return ErrTooDeep;
  return corvex::Error::OfKind(ErrSyntaxError, sc.error());
}

// The end of the value that starts at s[i], for a text that is known to be valid.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  char c = s[i];
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      // The character after a backslash is stepped over, so an escaped quote does not end the
      // string.
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return i;
  }
  if (c == '{' || c == '[') {
    // Both bracket kinds share one counter, which is enough because a valid text nests them
    // properly.
    int depth = 0;
    for (; i < s.size(); ++i) {
      char d = s[i];
      if (d == '"') {
        // A string is skipped whole so that brackets inside it do not count; the -1 makes up for
        // the loop's ++i. In ["]"] the string at 1 ends at 4, the loop goes on at 4 with the real
        // ']', and the result is 5.
        i = SkipValue(s, i) - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return i;
  }
  // A number or literal has no closing mark and runs up to a delimiter. If it starts on one, i
  // comes back unchanged, which SplitArray checks for.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' &&
         !IsSpace(static_cast<uint8_t>(s[i]))) {
    ++i;
  }
  return i;
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(static_cast<uint8_t>(s[i]))) ++i;
  return i;
}

}  // namespace

ValueReader::ValueReader(netrpc::Stream* stream, ReadLimits limits) : stream_(stream), limits_(limits) {}

// Reads from the stream only once the buffered bytes are used up, and leaves what follows the
// value in buf_ for the next call. A number at the top level is returned only when a further byte
// or the end of the stream arrives. *value is written only on success.
Status ValueReader::Next(std::string* value) {
  Scanner sc(limits_.max_depth);
  size_t i = pos_;
  size_t start = std::string::npos;
  for (;;) {
    for (; i < buf_.size(); ++i) {
      uint8_t c = static_cast<uint8_t>(buf_[i]);
      if (start == std::string::npos) {
        if (IsSpace(c)) {
          pos_ = i + 1;  // white space between values is dropped as it comes
          continue;
        }
        start = i;
      }
      switch (sc.Feed(c)) {
        case Scanner::Step::kMore:
          // Tested while the value is still unfinished, so one that never ends cannot grow the
          // buffer without bound. pos_ stays at the value's start, so another call meets the same
          // value again.
          if (i + 1 - start > limits_.max_bytes) return Fail(ErrTooLarge);
          continue;
        case Scanner::Step::kDone:
          // Steps past the closing byte, so that in both cases i is one past the value's end.
          ++i;
          [[fallthrough]];
        case Scanner::Step::kDoneBefore:
          value->assign(buf_, start, i - start);
          pos_ = i;
          return {};
        case Scanner::Step::kError:
          // After a syntax error nothing marks where the next value begins, so the rest of the
          // buffer is dropped.
          pos_ = buf_.size();
          return Fail(ScanError(sc));
      }
    }
    // Reached only after each buffered byte has been scanned. With no value begun this is the
    // normal end of the stream; otherwise only a number at the top level can still be complete.
    if (eof_) {
      if (start == std::string::npos) return Fail(netrpc::ErrEndOfStream);
      if (sc.CompleteAtEnd()) {
        value->assign(buf_, start, i - start);
        pos_ = i;
        return {};
      }
      if (!sc.error().empty()) return Fail(ScanError(sc));
      return Fail(corvex::Error::OfKind(ErrSyntaxError, "unexpected EOF"));
    }
    // Keep only the value begun so far, then read more.
    size_t keep = start == std::string::npos ? buf_.size() : start;
    // Erasing shifts the text, so the indexes move with it. With 10 bytes buffered and a value
    // begun at 6, keep is 6, i goes from 10 to 4, and start and pos_ become 0; scanning resumes at
    // i, so no byte is fed twice.
    if (keep > 0 && keep >= pos_) {
      buf_.erase(0, keep);
      i -= keep;
      if (start != std::string::npos) start -= keep;
      pos_ = 0;
    }
    size_t old = buf_.size();
    // The buffer grows before the read and is cut back to what arrived, or to its old size on
    // failure; otherwise the zero filler would be scanned as input.
    buf_.resize(old + 16 * 1024);
    auto n = stream_->Read(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf_.data()) + old, buf_.size() - old));
    if (!n) {
      buf_.resize(old);
      return Fail(n.error());
    }
    buf_.resize(old + *n);
    // An empty read marks the end of the stream. The loop then goes round once more with nothing
    // new to scan and settles the result under eof_.
    if (*n == 0) eof_ = true;
  }
}

bool IsValidJson(std::string_view text, ReadLimits limits) {
  // White space around the value counts towards the size here, whereas ValueReader::Next leaves
  // out what comes before a value.
  if (text.size() > limits.max_bytes) return false;
  Scanner sc(limits.max_depth);
  size_t i = SkipSpace(text, 0);
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    switch (sc.Feed(static_cast<uint8_t>(text[i]))) {
      case Scanner::Step::kMore:
        continue;
      case Scanner::Step::kDone:
        ++i;
        [[fallthrough]];
      case Scanner::Step::kDoneBefore:
        // Nothing but white space may follow. For "12 x" the number ends before index 2, the skip
        // stops at 3, and 3 is not the length 4.
        return SkipSpace(text, i) == text.size();
      case Scanner::Step::kError:
        return false;
    }
  }
  // The text ran out in the middle of a value, which is fine only for a number at the top level.
  return sc.CompleteAtEnd();
}

// Members come back in text order with duplicates kept; names are unescaped copies, values are raw
// views into s. A text that is not an object gives an empty list, just as {} does.
std::vector<std::pair<std::string, std::string_view>> SplitObject(std::string_view s) {
  std::vector<std::pair<std::string, std::string_view>> out;
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return out;
  i = SkipSpace(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    size_t kend = SkipValue(s, i);
    std::string_view raw_key = s.substr(i, kend - i);
    std::string key;
    if (raw_key.find('\\') == std::string_view::npos) {
      // The raw name includes its quotes: "id" takes four characters, of which the middle two are
      // kept.
      key.assign(raw_key.substr(1, raw_key.size() - 2));
    } else {
      // Escapes are rare in keys; let the JSON reader undo them.
      try {
        key = nlohmann::json::parse(raw_key).get<std::string>();
      } catch (const std::exception&) {
        key.assign(raw_key);
      }
    }
    i = SkipSpace(s, kend);
    if (i < s.size() && s[i] == ':') ++i;
    i = SkipSpace(s, i);
    size_t vend = SkipValue(s, i);
    out.emplace_back(std::move(key), s.substr(i, vend - i));
    i = SkipSpace(s, vend);
    if (i < s.size() && s[i] == ',') i = SkipSpace(s, i + 1);
  }
  return out;
}

// Collects at most max + 1 elements, so a caller can see that there are too many without the rest
// being split: with max 2, [1,2,3,4] gives three.
std::vector<std::string_view> SplitArray(std::string_view s, size_t max) {
  std::vector<std::string_view> out;
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '[') return out;
  i = SkipSpace(s, i + 1);
  while (i < s.size() && s[i] != ']' && out.size() <= max) {
    size_t end = SkipValue(s, i);
    // A zero-length element, as in [,1], cannot occur in valid text; the loop ends there with what
    // it has.
    if (end == i) break;
    out.push_back(s.substr(i, end - i));
    i = SkipSpace(s, end);
    if (i < s.size() && s[i] == ',') i = SkipSpace(s, i + 1);
  }
  return out;
}

// The search runs on after a match, so the last duplicate wins: "id" in {"id":1,"id":2} gives 2.
// Names must match exactly, including case. An absent member and a text that is not an object both
// give nullopt.
std::optional<std::string_view> FindMember(std::string_view object, std::string_view key) {
  std::optional<std::string_view> found;
  for (const auto& [k, raw] : SplitObject(object)) {
    if (k == key) found = raw;
  }
  return found;
}

// Tells the kind of value without parsing it: "  [1]" gives '['. Blank text gives '\0'.
char FirstChar(std::string_view text) {
  size_t i = SkipSpace(text, 0);
  return i < text.size() ? text[i] : '\0';
}

}  // namespace corvex::rpc::jsonrpc2
