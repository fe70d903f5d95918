// Colour schemes of the terminal layout.
//
// A style text names a foreground colour ("black", "red", "green", "yellow", "blue",
// "magenta", "cyan", "white") with optional attributes after "+": "h" for the
// high-intensity variant, "b" for bold. Compiling a style gives a function that wraps a
// text in the style's ANSI SGR start sequence and the reset sequence ESC [ 0 m; an empty
// style, an unknown colour or an empty text leaves the text unchanged.
//
// Thread safety: compiled schemes are immutable and may be shared.
#pragma once

#include <string>
#include <string_view>

namespace corvex::log {

struct ColorScheme {
  std::string InfoLevelStyle, WarnLevelStyle, ErrorLevelStyle, FatalLevelStyle, PanicLevelStyle,
      DebugLevelStyle, PrefixStyle, TimestampStyle;
};

// One compiled style: the start sequence, or empty for "no colour".
class Style {
 public:
  Style() = default;
  explicit Style(std::string_view style_text);
  void Apply(std::string_view text, std::string* out) const;
  const std::string& start() const { return start_; }

 private:
  std::string start_;
};

struct CompiledColorScheme {
  Style Info, Warn, Error, Fatal, Panic, Debug, Prefix, Timestamp;
};

CompiledColorScheme CompileColorScheme(const ColorScheme& s);

// Info green, warn yellow, error, fatal and panic red, debug blue, prefix cyan,
// timestamp black+h (SGR 32, 33, 31, 31, 31, 34, 36, 90).
const ColorScheme& DefaultColorScheme();
const CompiledColorScheme& DefaultCompiledColorScheme();
// Eight styles that leave the text unchanged.
const CompiledColorScheme& NoColorsColorScheme();

}  // namespace corvex::log
