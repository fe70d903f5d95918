/*
 * Maps levels to the words written in lines and table words back to levels. The two directions do
 * not mirror each other, since TableLevel knows neither "trace" nor "warning".
 */
#include "chain/log/level.h"

namespace corvex::log {

std::string_view LevelWord(Level l) {
  switch (l) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarn:
      return "warn";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  // Reached only by a value cast from an integer outside the enumerators.
  return "unknown";
}

std::string_view PlainLevelWord(Level l) { return l == Level::kWarn ? "warning" : LevelWord(l); }

std::optional<Level> TableLevel(std::string_view w) {
  if (w == "panic") return Level::kPanic;
  if (w == "fatal") return Level::kFatal;
  if (w == "error") return Level::kError;
  if (w == "warn") return Level::kWarn;
  if (w == "info") return Level::kInfo;
  if (w == "debug") return Level::kDebug;
  return std::nullopt;
}

}  // namespace corvex::log
