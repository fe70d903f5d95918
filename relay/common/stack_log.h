// The peer-to-peer stack's own loggers: the host (transports, security, multiplexing,
// identify, ping), the DHT and the NAT manager each log under their own name in the relay
// node's registry, so that a `log` item naming one sets it apart from the node's modules.
// The stack hands over plain lines without a level; they are written at debug level.
//
// Thread safety: the sinks may be called from any thread.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "relay/common/logger.h"

namespace corvex::relay::common {

inline constexpr std::string_view kHostLogger = "host";
inline constexpr std::string_view kDhtLogger = "dht";
inline constexpr std::string_view kNatLogger = "nat";
inline constexpr std::array<std::string_view, 3> kStackLoggerNames = {kHostLogger, kDhtLogger,
                                                                      kNatLogger};

// A line sink for a stack component: each line goes to the logger of `name` at debug level.
inline std::function<void(const std::string&)> StackLogSink(std::string_view name) {
  return [logger = Logger(name)](const std::string& line) { logger.Debug(line); };
}

}  // namespace corvex::relay::common
