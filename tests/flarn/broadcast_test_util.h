// What the whole-program broadcast tests read from two flarn programs: the metrics reports
// a collector took (a publisher's sessions, a viewer's downloads), a viewer's playlist, and
// ffprobe's count of the video frames in a segment.
//
// Test code only; every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/testkit/testkit.h"
#include "relay/metrics/client/collector_test_util.h"
#include "relay/metrics/proto/message.h"

namespace corvex::flarn_test {

using relay::metrics::client::testutil::Collector;

// How a report writes the end of a session still running: 0001-01-01 in Unix seconds.
inline constexpr int64_t kStillRunning = -62135596800;

// Asks again every fifth of a second (each ask is a request the node logs) until `cond`
// holds or the bound passes.
template <class F>
bool Poll(F&& cond, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// The latest report a collector holds, decoded.
inline std::optional<relay::metrics::proto::MetricsReport> LatestReport(Collector& c) {
  auto reports = c.Reports();
  if (reports.empty()) return std::nullopt;
  const std::string& raw = reports.back();
  relay::metrics::proto::MetricsReport r;
  if (!r.Unmarshal(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size())))
    return std::nullopt;
  return r;
}

struct Totals {
  size_t sessions = 0;
  uint64_t segments = 0;
  uint64_t bytes = 0;
  bool ended = true;  // every session has ended
};

// A publisher's sessions, as its report counts them.
inline Totals Published(const relay::metrics::proto::MetricsReport& r) {
  Totals t;
  for (const auto& s : r.GetPublishStats().GetSessions()) {
    t.sessions++;
    t.segments += s.GetSegmentsCount();
    t.bytes += s.GetSegmentsTotalBytes();
    t.ended = t.ended && s.GetEndedAt() != kStillRunning;
  }
  return t;
}

// A viewer's downloads of one stream, as its report counts them.
inline Totals Downloaded(const relay::metrics::proto::MetricsReport& r, const std::string& stream) {
  Totals t;
  for (const auto& s : r.GetDownloadStats().GetSessions()) {
    if (s.GetStreamId() != stream) continue;
    t.segments += s.GetSegmentsCount();
    t.bytes += s.GetSegmentsTotalBytes();
  }
  return t;
}

// One entry of a viewer's playlist.
struct Entry {
  double duration;
  std::string uri;
  uint64_t n;  // the window's number, the URI's last part
};

inline std::vector<Entry> ParsePlaylist(const std::string& text) {
  std::vector<Entry> out;
  static const std::regex kEntry("#EXTINF:([0-9.]+),[^\n]*\n([^\n#]+_([0-9]+)\\.ts)\n");
  for (std::sregex_iterator it(text.begin(), text.end(), kEntry), end; it != end; ++it) {
    out.push_back({std::stod((*it)[1]), (*it)[2], std::stoull((*it)[3])});
  }
  return out;
}

// ffprobe's count of video frames in one segment file; -1 when it cannot read it.
inline int VideoFrames(const std::filesystem::path& file) {
  auto r =
      testkit::Run({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0",
                    "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", file.string()});
  if (r.exit_code != 0) return -1;
  return std::atoi(r.output.c_str());
}

// A setting of the environment as a number, or the fallback.
inline int Setting(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

}  // namespace corvex::flarn_test
