// Event and EncodeEnvelope: one error report and its envelope, the body that a crash
// collector's envelope endpoint takes (Content-Type "application/x-sentry-envelope").
//
// An envelope is lines of JSON separated by "\n": a header {"event_id", "sent_at", "dsn",
// "sdk"}, then per item a header {"type":"event","length":<bytes>} and the item's bytes.
// An event is one JSON object: "event_id" (32 lower-case hex digits), "timestamp" (RFC
// 3339, UTC), "platform", "level", "server_name", "release", "environment", "sdk" and
// "exception": {"values": [{"type", "value"}]}.
//
// Thread safety: value types and a free function.
#pragma once

#include <chrono>
#include <string>

#include "platform/sentry/dsn.h"

namespace corvex::sentry {

inline constexpr const char* kSdkName = "corvex.native";
inline constexpr const char* kSdkVersion = "0.0.1";

struct Event {
  std::string event_id;
  std::chrono::system_clock::time_point timestamp;
  std::string level = "error";
  std::string exception_type;
  std::string exception_value;
  std::string server_name;
  std::string release;
  std::string environment;
};

// A fresh event id: 16 random bytes as 32 lower-case hex digits.
std::string NewEventId();
// "2006-01-02T15:04:05.000000Z"
std::string FormatTime(std::chrono::system_clock::time_point t);

std::string EncodeEvent(const Event& event);
std::string EncodeEnvelope(const Event& event, const Dsn& dsn,
                           std::chrono::system_clock::time_point sent_at);

}  // namespace corvex::sentry
