/*
 * Turns style texts into ANSI start sequences once, when a scheme is compiled, so that colouring a
 * text later only appends start, text and reset. A style that names no known colour keeps an empty
 * start_, which Apply reads as "append unchanged". The shared schemes are function-local statics,
 * built on first use.
 */
#include "chain/log/color.h"

#include <array>

namespace corvex::log {

Style::Style(std::string_view style_text) {
  std::string_view color = style_text.substr(0, style_text.find('+'));
  std::string_view attrs =
      style_text.find('+') == std::string_view::npos ? "" : style_text.substr(color.size() + 1);
  // The order is significant: the index plus 30 is the SGR code, from black 30 to white 37.
  static constexpr std::array<std::string_view, 8> kNames = {"black", "red",     "green", "yellow",
                                                             "blue",  "magenta", "cyan",  "white"};
  int code = -1;
  for (size_t i = 0; i < kNames.size(); i++) {
    if (color == kNames[i]) code = 30 + static_cast<int>(i);
  }
  if (code < 0) return;
  bool bold = false;
  for (char a : attrs) {
    // Moves 30-37 to the bright range 90-97, so "black+h" gives 90.
    if (a == 'h') code += 60;
    if (a == 'b') bold = true;
  }
  start_ = "\x1b[";
  if (bold) start_ += "1;";
  start_ += std::to_string(code) + "m";
}

void Style::Apply(std::string_view text, std::string* out) const {
  if (start_.empty() || text.empty()) {
    out->append(text);
    return;
  }
  out->append(start_);
  out->append(text);
  out->append("\x1b[0m");
}

CompiledColorScheme CompileColorScheme(const ColorScheme& s) {
  // Filled by position: the order must match the members of CompiledColorScheme, and a swap would
  // still compile.
  return {Style(s.InfoLevelStyle),  Style(s.WarnLevelStyle),  Style(s.ErrorLevelStyle),
          Style(s.FatalLevelStyle), Style(s.PanicLevelStyle), Style(s.DebugLevelStyle),
          Style(s.PrefixStyle),     Style(s.TimestampStyle)};
}

const ColorScheme& DefaultColorScheme() {
  static const ColorScheme s{"green", "yellow", "red", "red", "red", "blue", "cyan", "black+h"};
  return s;
}

const CompiledColorScheme& DefaultCompiledColorScheme() {
  static const CompiledColorScheme s = CompileColorScheme(DefaultColorScheme());
  return s;
}

const CompiledColorScheme& NoColorsColorScheme() {
  static const CompiledColorScheme s{};
  return s;
}

}  // namespace corvex::log
