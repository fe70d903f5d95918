// Level: the severity of a log line, most severe first.
//
// A logger at level L writes lines of L and every more severe level. Panic writes the
// line and then throws PanicError; fatal writes it and ends the process with status 1.
#pragma once

#include <optional>
#include <string_view>

namespace corvex::log {

enum class Level : int { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warn", "info", "debug", "trace"; "unknown" otherwise.
std::string_view LevelWord(Level l);
// The same words with "warning" for kWarn, as the plain key=value layout writes them.
std::string_view PlainLevelWord(Level l);
// The level that a level-table word sets: "panic", "fatal", "error", "warn", "info" and
// "debug"; any other word ("warning", "trace", "") sets none, and the logger stays at info.
std::optional<Level> TableLevel(std::string_view word);

}  // namespace corvex::log
