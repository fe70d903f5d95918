// The "Media" logger of the media server and stream download, and the bridge from the
// media libraries' log sinks (RTMP, segmenter) to the node's named loggers.
//
// Thread safety: a Logger, and a sink made from one, may be used from any thread.
#pragma once

#include "relay/common/logger.h"
#include "relay/media/log/log.h"

namespace corvex::relay::media {

const common::Logger& MediaLog();

// A sink that writes each line to `logger` at the line's level; *logger must outlive
// the sink.
log::Sink LoggerSink(const common::Logger* logger);
// The same through logger->Limited(key).
log::LimitedSink LimitedLoggerSink(const common::Logger* logger);

}  // namespace corvex::relay::media
