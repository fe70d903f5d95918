/*
 * Wires the loggers' output to a ring buffer and a GELF backend and sets their levels from
 * configuration. SetupLog registers the known names, sets the start-up level, prepares the two
 * sinks and installs the entry hook that feeds them. The `log` items come last so that they
 * override the start-up level, which means a bad item is reported when everything else is already
 * in place.
 */
#include "relay/common/setup_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "relay/common/buffer_logger.h"
#include "relay/common/graylog_backend.h"
#include "relay/common/logger_names.h"
#include "relay/common/stack_log.h"

namespace corvex::relay::common {

namespace {

// n separators give n + 1 parts, empty ones included, so an empty string gives one empty part. The
// parts are views into s.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

void HookEntry(const config::Reader& reader, const Entry& e) {
  if (reader.GetBool("http_log_enabled")) BL().Write(RingLine(e));
  if (auto gl = GL()) {
    std::string text;
    text.reserve(e.logger.size() + e.message.size() + 3);
    text += '[';
    text += e.logger;
    text += "] ";
    text += e.message;
    (void)gl->Write(text);
  }
}

}  // namespace

corvex::Status ApplyLogLevels(std::string_view value) {
  // An item takes effect at once, so those before a malformed one stay applied when it fails. In
  // "*:error,Pubsub:debug" the second overrides the first for Pubsub; in the reverse order it
  // would be lost.
  for (std::string_view item : Split(value, ',')) {
    auto parts = Split(item, ':');
    if (parts.size() != 2) {
      // An empty item reads as no parts at all.
      if (item.empty()) parts.clear();
      return Fail(Error(fmt::format("Invalid log level setting: [{}]", fmt::join(parts, " "))));
    }
    std::string_view name = TrimSpace(parts[0]);
    auto level = ParseLevel(TrimSpace(parts[1]));
    if (!level) continue;
    if (name == "*") {
      for (const auto& n : LoggerNames()) SetLoggerLevel(n, *level);
    } else {
      SetLoggerLevel(name, *level);
    }
  }
  return {};
}

std::string RingLine(const Entry& e) {
  std::time_t secs = std::chrono::system_clock::to_time_t(e.time);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%m-%d %H:%M:%S%z", &tm);
  std::string out = fmt::format("{} [{}] {} {}", std::string_view(stamp, n), e.logger,
                                LevelWord(e.level), e.message);
  // The format's own spaces and brackets keep out non-empty, so back() is valid.
  if (out.back() != '\n') out += '\n';
  return out;
}

corvex::Status SetupLog(const config::Reader& reader, const std::string& stream_id,
                        const std::string& peer_id) {
  // Making a logger enters its name in the registry; without this, "*" would miss modules whose
  // loggers are made later.
  for (auto name : kLoggerNames) Logger{name};
  for (auto name : kStackLoggerNames) Logger{name};
  std::string complaint;
  Level startup = StartupLevel(std::getenv("IPFS_LOGGING"), &complaint);
  if (!complaint.empty()) (void)!::write(2, complaint.data(), complaint.size());
  SetAllLevels(startup);
  SetConsoleEnabled(reader.GetBool("std_log_enabled"));

  BL().Create(kRingSize);
  // Drops the backend of an earlier run, so none lingers when remote_log is now off or the new one
  // cannot be made.
  SetGL(nullptr);
  if (reader.GetBool("remote_log")) {
    if (auto gl = NewGraylogBackend(reader.GetString("remote_log_server"), stream_id, peer_id)) {
      SetGL(std::move(*gl));
    }
  }
  SetEntryHook([&reader](const Entry& e) { HookEntry(reader, e); });
  return ApplyLogLevels(reader.GetString("log"));
}

corvex::Status SetupLog(const std::string& stream_id, const std::string& peer_id) {
  return SetupLog(config::Global(), stream_id, peer_id);
}

}  // namespace corvex::relay::common
