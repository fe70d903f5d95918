/*
 * Turns a record into a line in steps: each field becomes text, with values under secret names
 * redacted, the fields are sorted by key, and one of two layouts writes them out. The layout
 * depends partly on a terminal flag taken from the first record formatted, so a later record with
 * another output does not change it. Keys and message stay views of the caller's data, which must
 * live until the call returns.
 */
#include "chain/log/text_formatter.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "platform/config/secret_name.h"

namespace corvex::log {

namespace {

const auto kBaseTimestamp = std::chrono::system_clock::now();

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), so the three bytes of
// "h\xC3\xA9" count as 2.
size_t CodePoints(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

std::chrono::system_clock::time_point BaseTimestamp() { return kBaseTimestamp; }

std::string FormatTime(std::chrono::system_clock::time_point t, const std::string& layout) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[128];
  if (!layout.empty()) {
    // strftime returns 0 when the result does not fit in buf, and the text is then empty.
    size_t n = std::strftime(buf, sizeof buf, layout.c_str(), &tm);
    return std::string(buf, n);
  }
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first so that the division works on a positive number: -19800 gives '-',
  // then 5 hours and 1800 / 60 = 30 minutes, "-05:30".
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

// A field ready for layout: the key is borrowed from the record, the text is owned. is_text lets
// the plain layout quote the value.
struct TextFormatter::FieldText {
  std::string_view key;
  std::string text;
  bool is_text;
};

void TextFormatter::SetColorScheme(const ColorScheme& s) {
  const ColorScheme& d = DefaultColorScheme();
  auto pick = [](const std::string& a, const std::string& b) { return a.empty() ? b : a; };
  color_scheme_ = CompileColorScheme(ColorScheme{
      pick(s.InfoLevelStyle, d.InfoLevelStyle), pick(s.WarnLevelStyle, d.WarnLevelStyle),
      pick(s.ErrorLevelStyle, d.ErrorLevelStyle), pick(s.FatalLevelStyle, d.FatalLevelStyle),
      pick(s.PanicLevelStyle, d.PanicLevelStyle), pick(s.DebugLevelStyle, d.DebugLevelStyle),
      pick(s.PrefixStyle, d.PrefixStyle), pick(s.TimestampStyle, d.TimestampStyle)});
}

void TextFormatter::Init(const Record& r) {
  if (QuoteCharacter.empty()) QuoteCharacter = "\"";
  is_terminal_ = r.out != nullptr && r.out->IsTerminal();
}

std::string TextFormatter::Format(const Record& r) {
  std::string out;
  FormatTo(r, &out);
  return out;
}

void TextFormatter::FormatTo(const Record& r, std::string* b) {
  std::vector<FieldText> fields;
  fields.reserve(r.fields.size());
  for (const auto& f : r.fields) {
    FieldText ft{f.key, {}, f.value.IsText()};
    // The name alone decides, whatever the value's type, unless the value was revealed. The
    // replacement is marked as text, so the plain layout puts its brackets in quotes.
    if (!f.value.revealed() && config::IsSecretName(f.key)) {
      ft.text = config::kRedacted;
      ft.is_text = true;
    } else {
      f.value.AppendTo(&ft.text);
    }
    fields.push_back(std::move(ft));
  }
  if (!DisableSorting) {
    // Stable, so fields with equal keys keep the order the record gave them.
    std::stable_sort(fields.begin(), fields.end(),
                     [](const FieldText& a, const FieldText& c) { return a.key < c.key; });
  }
  // Must come before the layout is chosen, which reads is_terminal_. Threads arriving during the
  // first call wait here until Init has finished.
  std::call_once(once_, [&] { Init(r); });
  if (ForceFormatting || is_terminal_) {
    FormatTerminal(r, fields, b);
  } else {
    FormatPlain(r, fields, b);
  }
  b->push_back('\n');
}

void TextFormatter::FormatTerminal(const Record& r, std::span<const FieldText> fields,
                                   std::string* b) const {
  // Starting from the colourless scheme lets the code below apply styles without asking whether
  // colours are on. ForceFormatting alone keeps this scheme.
  const CompiledColorScheme* scheme = &NoColorsColorScheme();
  if ((ForceColors || is_terminal_) && !DisableColors) {
    scheme = color_scheme_ ? &*color_scheme_ : &DefaultCompiledColorScheme();
  }
  const Style* level_style;
  switch (r.level) {
    case Level::kInfo:
      level_style = &scheme->Info;
      break;
    case Level::kWarn:
      level_style = &scheme->Warn;
      break;
    case Level::kError:
      level_style = &scheme->Error;
      break;
    case Level::kFatal:
      level_style = &scheme->Fatal;
      break;
    case Level::kPanic:
      level_style = &scheme->Panic;
      break;
    // Debug, trace and any level not listed above share the debug style.
    default:
      level_style = &scheme->Debug;
  }

  if (!DisableTimestamp) {
    std::string ts;
    if (FullTimestamp) {
      ts = "[" + FormatTime(r.time, TimestampFormat) + "]";
    } else {
      // The cast drops the fraction, so 42.9 seconds show as [0042]; four digits are a minimum,
      // not a limit.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(r.time - kBaseTimestamp).count();
      ts = fmt::format("[{:04}]", secs);
    }
    scheme->Timestamp.Apply(ts, b);
    b->push_back(' ');
  }

  std::string level(LevelWord(r.level));
  if (!DisableUppercase) {
    for (char& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Padding comes before styling, since colour codes would otherwise count towards the five
  // columns.
  level_style->Apply(fmt::format("{:>5}", level), b);

  std::string_view message = r.message;
  std::string prefix;
  bool has_prefix = false;
  // There is no early exit, so the last of several "prefix" fields wins.
  for (const auto& f : fields) {
    if (f.key == "prefix") {
      prefix = f.text;
      has_prefix = true;
    }
  }
  if (!has_prefix && !message.empty() && message.front() == '[') {
    // The search stops at the first ']' or line feed. "[a][b] c" gives prefix "a" and message "[b]
    // c"; "[]" has close at 1 and, like a bracket cut by a line feed, stays in the message
    // untouched.
    size_t close = message.find_first_of("]\n", 1);
    if (close != std::string_view::npos && message[close] == ']' && close > 1) {
      prefix = std::string(message.substr(1, close - 1));
      has_prefix = true;
      message = TrimSpace(message.substr(close + 1));
    }
  }
  if (has_prefix) scheme->Prefix.Apply(" [" + prefix + "]", b);

  b->push_back(' ');
  b->append(message);
  if (SpacePadding > 0) {
    // Counted in code points so that accented letters line up; a message longer than SpacePadding
    // is not cut.
    size_t n = CodePoints(message);
    if (n < static_cast<size_t>(SpacePadding)) b->append(SpacePadding - n, ' ');
  }

  for (const auto& f : fields) {
    // Already written in brackets before the message.
    if (f.key == "prefix") continue;
    b->push_back(' ');
    level_style->Apply(f.key, b);
    b->push_back('=');
    b->append(f.text);
  }
}

bool TextFormatter::NeedsQuoting(std::string_view text) const {
  if (QuoteEmptyFields && text.empty()) return true;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok) return true;
  }
  return false;
}

void TextFormatter::AppendValue(std::string* b, const FieldText& f) const {
  // Numbers and booleans stay bare even when their text holds other characters, as the '+' in
  // 1e+06.
  if (f.is_text && NeedsQuoting(f.text)) {
    b->append(QuoteCharacter);
    b->append(f.text);
    b->append(QuoteCharacter);
  } else {
    b->append(f.text);
  }
}

void TextFormatter::FormatPlain(const Record& r, std::span<const FieldText> fields,
                                std::string* b) const {
  if (!DisableTimestamp) {
    b->append("time=");
    AppendValue(b, FieldText{"time", FormatTime(r.time, TimestampFormat), true});
    b->push_back(' ');
  }
  b->append("level=");
  b->append(PlainLevelWord(r.level));
  // Written whether or not anything follows, so a record with no message and no fields ends in a
  // space before the line feed.
  b->push_back(' ');
  if (!r.message.empty()) {
    b->append("msg=");
    AppendValue(b, FieldText{"msg", std::string(r.message), true});
    if (!fields.empty()) b->push_back(' ');
  }
  for (size_t i = 0; i < fields.size(); i++) {
    b->append(fields[i].key);
    b->push_back('=');
    AppendValue(b, fields[i]);
    if (i + 1 < fields.size()) b->push_back(' ');
  }
}

}  // namespace corvex::log
