#include "relay/media/media_log.h"

namespace corvex::relay::media {

const common::Logger& MediaLog() {
  static const common::Logger log("Media");
  return log;
}

log::Sink LoggerSink(const common::Logger* logger) {
  return [logger](log::Level level, std::string_view line) {
    std::string text(line);
    switch (level) {
      case log::Level::kDebug:
        logger->Debug(text);
        break;
      case log::Level::kInfo:
        logger->Info(text);
        break;
      case log::Level::kWarn:
        logger->Warn(text);
        break;
      case log::Level::kError:
        logger->Error(text);
        break;
    }
  };
}

log::LimitedSink LimitedLoggerSink(const common::Logger* logger) {
  return [logger](log::Level level, std::string_view key, std::string_view line) {
    std::string text(line);
    const common::LimitedLogger limited = logger->Limited(key);
    switch (level) {
      case log::Level::kDebug:
        limited.Debug(text);
        break;
      case log::Level::kInfo:
        limited.Info(text);
        break;
      case log::Level::kWarn:
        limited.Warn(text);
        break;
      case log::Level::kError:
        limited.Error(text);
        break;
    }
  };
}

}  // namespace corvex::relay::media
