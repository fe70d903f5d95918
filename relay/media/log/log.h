// The log lines of the relay's media libraries (RTMP, HLS, ...): one level scale and one
// sink type, so that the relay node can plug each library into its own named logger
// ("Media", "Segmenter") without the libraries knowing the node's loggers.
//
// Thread safety: a Sink is called from whichever thread logs; whoever installs one makes
// it safe for that (the libraries say from which threads they call it).
#pragma once

#include <functional>
#include <string_view>

namespace corvex::relay::media::log {

enum class Level { kDebug, kInfo, kWarn, kError };

// "debug", "info", "warn", "error".
constexpr std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  return "unknown";
}

// Receives one line without its line break. An empty Sink means "no sink"; what that
// does (drop, or a default) is up to the library that holds it.
using Sink = std::function<void(Level level, std::string_view line)>;
// Receives a line that a client can cause once per connection or message, to be written
// under the rate limit of `key` (the kind of line), so that no client fills a disk.
using LimitedSink = std::function<void(Level level, std::string_view key, std::string_view line)>;

}  // namespace corvex::relay::media::log
