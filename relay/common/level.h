// Level: the severity of a relay-node log entry, lowest first.
//
// A named logger writes an entry when the entry's level is at or above its own, and a
// panic or fatal entry at any level. Panic writes the entry and then throws
// log::PanicError; fatal writes it and ends the process with status 1; the others only
// write.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvex::relay::common {

enum class Level : int { kDebug = -1, kInfo, kWarn, kError, kDPanic, kPanic, kFatal };

// Whether an entry of level l ends the calling task (panic) or the process (fatal).
constexpr bool Ends(Level l) { return l >= Level::kPanic; }

// "debug", "info", "warn", "error", "dpanic", "panic", "fatal".
std::string_view LevelWord(Level l);
// The same words in capitals, as the console line shows them.
std::string_view LevelWordUpper(Level l);
// A level word in any letter case; the empty word is info. Anything else is nullopt.
std::optional<Level> ParseLevel(std::string_view word);

// The start-up level for the value of IPFS_LOGGING (null or empty: not set): its level word,
// error without it, info for any other text. `complaint` (may be null) gets the line to
// print then.
Level StartupLevel(const char* ipfs_logging, std::string* complaint);

}  // namespace corvex::relay::common
