// The log lines of the RTMP layer go through one swappable sink, so that the relay node
// can route them to its "Media" logger. By default they go to standard error.
//
// Thread safety: SetLogSink must be called before connections start; Log may be called
// from any thread.
#pragma once

#include <functional>
#include <string_view>

namespace corvex::relay::media::rtmp {

enum class LogLevel { kDebug, kInfo, kWarn, kError };
using LogSink = std::function<void(LogLevel, std::string_view)>;

// Replaces the sink; an empty function restores standard error. Debug lines are dropped
// by the default sink.
void SetLogSink(LogSink sink);
void Log(LogLevel level, std::string_view line);

}  // namespace corvex::relay::media::rtmp
