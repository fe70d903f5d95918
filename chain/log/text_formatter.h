// TextFormatter: turns one log record into one line of text.
//
// Two layouts. The terminal layout (on a terminal, or with ForceFormatting):
//
//   [2024-05-01 12:00:00]  INFO [sync] started peers=3
//
// the time in brackets (or the seconds since program start, "[0042]", without
// FullTimestamp), the level upper-cased and right-aligned in five columns, the prefix in
// brackets, the message and the sorted fields as key=value; coloured on a terminal. The
// prefix is the field "prefix" or, failing that, a leading "[name]" of the message. The
// plain layout elsewhere: time="..." level=info msg="..." key=value, quoting a text
// unless it is made only of ASCII letters, digits, "-" and ".".
//
// TimestampFormat is a strftime pattern in local time; empty means RFC 3339 with the
// zone offset ("2024-05-01T12:00:00+02:00", "Z" for UTC).
//
// Thread safety: Format may run on several threads at once; the first-use set-up (the
// quote character and whether the output is a terminal) runs exactly once. Set the
// options and the scheme before the formatter is first used.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "chain/log/color.h"
#include "chain/log/field.h"
#include "chain/log/level.h"
#include "chain/log/output.h"

namespace corvex::log {

// One line's data as the formatter sees it.
struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string_view message;
  std::span<const Field> fields;
  const Output* out = nullptr;  // decides "terminal" on first use; null is not one
};

class TextFormatter {
 public:
  bool ForceColors = false;
  bool DisableColors = false;
  bool ForceFormatting = false;
  bool DisableTimestamp = false;
  bool DisableUppercase = false;
  bool FullTimestamp = false;
  std::string TimestampFormat;
  bool DisableSorting = false;
  bool QuoteEmptyFields = false;
  std::string QuoteCharacter;
  int SpacePadding = 0;

  // Compiles the scheme; each empty style takes the default scheme's style.
  void SetColorScheme(const ColorScheme& scheme);

  // The line, ending in a line feed. Never fails.
  std::string Format(const Record& r);
  void FormatTo(const Record& r, std::string* out);

 private:
  struct FieldText;
  void Init(const Record& r);
  bool NeedsQuoting(std::string_view text) const;
  void AppendValue(std::string* b, const FieldText& f) const;
  void FormatTerminal(const Record& r, std::span<const FieldText> fields, std::string* b) const;
  void FormatPlain(const Record& r, std::span<const FieldText> fields, std::string* b) const;

  std::optional<CompiledColorScheme> color_scheme_;
  bool is_terminal_ = false;
  std::once_flag once_;
};

// The time as TimestampFormat gives it (empty: RFC 3339 with the zone offset).
std::string FormatTime(std::chrono::system_clock::time_point t, const std::string& layout);
// The time the program started, from which the short terminal time counts.
std::chrono::system_clock::time_point BaseTimestamp();

}  // namespace corvex::log
