/*
 * Adapts common::Logger to the callable sinks of the log namespace, passing a line that arrives
 * with a level to the logger method for that level.
 */
#include "relay/media/media_log.h"

namespace corvex::relay::media {

namespace {

// One line at its level, through a Logger or a LimitedLogger.
template <class L>
void WriteAt(const L& logger, log::Level level, std::string_view line) {
  const std::string text(line);
  switch (level) {
    case log::Level::kDebug:
      return logger.Debug(text);
    case log::Level::kInfo:
      return logger.Info(text);
    case log::Level::kWarn:
      return logger.Warn(text);
    case log::Level::kError:
      return logger.Error(text);
  }
}

}  // namespace

const common::Logger& MediaLog() {
  // Built on the first call, which the language makes safe between threads.
  static const common::Logger log("Media");
  return log;
}

// The lambda holds just the pointer, so the logger must outlive the sink.
log::Sink LoggerSink(const common::Logger* logger) {
  return [logger](log::Level level, std::string_view line) { WriteAt(*logger, level, line); };
}

log::LimitedSink LimitedLoggerSink(const common::Logger* logger) {
  return [logger](log::Level level, std::string_view key, std::string_view line) {
    // Limited is asked anew for each line, with that line's key.
    WriteAt(logger->Limited(key), level, line);
  };
}

}  // namespace corvex::relay::media
