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
LogSink& Sink() {
  static LogSink sink;
  return sink;
}

}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard lock(Mu());
  Sink() = std::move(sink);
}

void Log(LogLevel level, std::string_view line) {
  std::lock_guard lock(Mu());
  if (Sink()) {
    Sink()(level, line);
    return;
  }
  if (level == LogLevel::kDebug) return;
  static const char* kNames[] = {"debug", "info", "warn", "error"};
  std::fprintf(stderr, "[Media] %s: %.*s\n", kNames[static_cast<int>(level)],
               static_cast<int>(line.size()), line.data());
}

}  // namespace corvex::relay::media::rtmp
