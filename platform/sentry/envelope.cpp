#include "platform/sentry/envelope.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "platform/error/fatal.h"
#include "platform/random/random.h"
#include "platform/text/hex.h"

namespace corvex::sentry {
namespace {

nlohmann::json Sdk() { return {{"name", kSdkName}, {"version", kSdkVersion}}; }

std::string Dump(const nlohmann::json& j) {
  // Outside text (an error message) may hold bytes that are not UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string NewEventId() {
  std::array<uint8_t, 16> raw{};
  if (!SystemRandom().Read(raw)) Fatal("sentry: no random bytes for an event id");
  raw[6] = (raw[6] & 0x0f) | 0x40;  // a version 4 UUID, as collectors expect
  raw[8] = (raw[8] & 0x3f) | 0x80;
  return text::HexEncode(raw);
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::time_point_cast<std::chrono::microseconds>(t);
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(us);
  auto frac = (us - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}Z", tm, frac);
}

std::string EncodeEvent(const Event& e) {
  nlohmann::json j = {
      {"event_id", e.event_id},
      {"timestamp", FormatTime(e.timestamp)},
      {"platform", "native"},
      {"level", e.level},
      {"sdk", Sdk()},
      {"exception",
       {{"values",
         nlohmann::json::array({{{"type", e.exception_type}, {"value", e.exception_value}}})}}},
  };
  if (!e.server_name.empty()) j["server_name"] = e.server_name;
  if (!e.release.empty()) j["release"] = e.release;
  if (!e.environment.empty()) j["environment"] = e.environment;
  return Dump(j);
}

std::string EncodeEnvelope(const Event& event, const Dsn& dsn,
                           std::chrono::system_clock::time_point sent_at) {
  std::string payload = EncodeEvent(event);
  nlohmann::json header = {{"event_id", event.event_id},
                           {"sent_at", FormatTime(sent_at)},
                           {"dsn", dsn.String()},
                           {"sdk", Sdk()}};
  nlohmann::json item = {{"type", "event"}, {"length", payload.size()}};
  return Dump(header) + "\n" + Dump(item) + "\n" + payload + "\n";
}

}  // namespace corvex::sentry
