/*
 * Sends each line, under one mutex, to an installed sink, falling back from the limited sink to
 * the plain one and from there to standard error.
 */
#include "relay/media/rtmp/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace corvex::relay::media::rtmp {

namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
log::Sink& Sink() {
  static log::Sink sink;
  return sink;
}
log::LimitedSink& Limited() {
  static log::LimitedSink sink;
  return sink;
}

}  // namespace

void SetLogSink(log::Sink sink, log::LimitedSink limited) {
  std::lock_guard lock(Mu());
  Sink() = std::move(sink);
  Limited() = std::move(limited);
}

void LogLimited(log::Level level, std::string_view key, std::string_view line) {
  {
    // This scope must end before the fallback below, because Log takes the same non-recursive
    // mutex.
    std::lock_guard lock(Mu());
    if (Limited()) {
      Limited()(level, key, line);
      return;
    }
  }
  Log(level, line);
}

void Log(log::Level level, std::string_view line) {
  // The sink runs with the mutex held, so lines never interleave, and a sink must not log through
  // here itself.
  std::lock_guard lock(Mu());
  if (Sink()) {
    Sink()(level, line);
    return;
  }
  if (level == log::Level::kDebug) return;
  const std::string_view word = log::LevelWord(level);
  std::fprintf(stderr, "[Media] %.*s: %.*s\n", static_cast<int>(word.size()), word.data(),
               static_cast<int>(line.size()), line.data());
}

}  // namespace corvex::relay::media::rtmp
