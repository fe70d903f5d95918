// The log lines of the RTMP layer go through one swappable sink, so that the relay node
// can route them to its "Media" logger. By default they go to standard error.
//
// Thread safety: SetLogSink must be called before connections start; Log may be called
// from any thread.
#pragma once

#include <string_view>

#include "relay/media/log/log.h"

namespace corvex::relay::media::rtmp {

// Replaces the sinks; an empty function restores standard error. Debug lines are dropped
// by the default sink. Without a limited sink, LogLimited's lines go where Log's go.
void SetLogSink(log::Sink sink, log::LimitedSink limited = {});
void Log(log::Level level, std::string_view line);
// A line a client can cause once per connection or message, under the budget of `key`.
void LogLimited(log::Level level, std::string_view key, std::string_view line);

}  // namespace corvex::relay::media::rtmp
