// LogSink: where the segmenter's log lines go. The node plugs its logger named
// "Segmenter" in here; an empty sink drops every line.
//
// Thread safety: the sink is called from the writing task and the sending task.
#pragma once

#include <functional>
#include <string>

namespace corvex::relay::media::hls {

enum class LogLevel { kDebug, kInfo, kWarning, kError };

using LogSink = std::function<void(LogLevel level, const std::string& line)>;

}  // namespace corvex::relay::media::hls
