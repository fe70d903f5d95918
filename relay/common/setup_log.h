// SetupLog: the relay node's one logging set-up, run once at start after the wallet and
// the identity key are loaded and before any component starts.
//
//   1. The start-up level: the level word in IPFS_LOGGING when that is set and not empty
//      (any other text prints "error setting log levels: <reason>" on standard error and
//      gives info); error without it. Every logger that exists, and every later one, takes
//      it. Console lines go to standard error when `std_log_enabled` is true, nowhere
//      otherwise; the ring and GELF get every entry either way.
//   2. The ring BL() is created whatever `http_log_enabled` says; with `remote_log` on, a
//      GELF backend for `remote_log_server` becomes GL() (when it cannot be made, lines
//      are not shipped and nothing is said).
//   3. The `log` items (ApplyLogLevels).
// After that each written entry goes, after the console, to the ring when
// `http_log_enabled` is true (read for every entry) as RingLine, and to GL() as
// "[<logger>] <message>". Errors of both are dropped.
//
// Thread safety: run SetupLog on the start-up thread before other threads log.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/config/reader.h"
#include "platform/error/error.h"
#include "relay/common/level.h"
#include "relay/common/logger.h"

namespace corvex::relay::common {

// The `log` value: items joined by ",", each a logger name and a level word joined by
// ":", applied in order ("*" sets every logger that exists). An item without exactly one
// colon fails with "Invalid log level setting: [<parts separated by spaces>]"; an unknown
// level or logger name makes its item do nothing.
corvex::Status ApplyLogLevels(std::string_view value);

// The ring line of an entry: "MM-DD HH:MM:SS+hhmm [logger] level message", local time,
// with a line feed added unless the message ends with one.
std::string RingLine(const Entry& e);

// Sets logging up from config::Global(). Fails only on a bad `log` value, which must end
// the program ("Invalid log level setting: ...").
corvex::Status SetupLog(const std::string& stream_id, const std::string& peer_id);
// The same from another reader; the reader must outlive every later log call.
corvex::Status SetupLog(const config::Reader& reader, const std::string& stream_id,
                        const std::string& peer_id);

}  // namespace corvex::relay::common
