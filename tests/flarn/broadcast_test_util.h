// What the whole-program broadcast tests read from two flarn programs: the metrics reports
// a collector took (a publisher's sessions, a viewer's downloads), a viewer's playlist, and
// ffprobe's count of the video frames in a segment; and RelayPair, two flarn programs each
// in a network namespace of its own on a bridge, the second watching the first's stream,
// which checks after each broadcast that the second node has all of it.
//
// Test code only; every function may be called from any thread, a RelayPair's from the
// thread that made it.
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

#include "platform/http/client.h"
#include "platform/testkit/netns.h"
#include "platform/testkit/testkit.h"
#include "relay/media/rtmp/server/server_test_util.h"
#include "relay/metrics/client/collector_test_util.h"
#include "relay/metrics/proto/message.h"
#include "tests/flarn/flarn_node_test_util.h"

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

// Two flarn programs, each alone in a network namespace on one bridge (default ports,
// nothing leaves the machine), the second knowing the first only as its bootstrap peer and
// watching its stream. Each sends its metrics every second to a collector in its namespace
// and its log lines to its ring, which a failing step prints: a standard error that nobody
// reads would stall a node once its pipe is full. CORVEX_RELAY_LOG sets both nodes' log
// levels.
class RelayPair {
 public:
  // The nodes' folders: root/a<index> and root/b<index>.
  RelayPair(int index, std::filesystem::path root) : index_(index), root_(std::move(root)) {
    ip_a_ = lan_.Attach(na_);
    lan_.Attach(nb_);
    {
      testkit::InNamespace in(na_);
      ca_.emplace(7654);
    }
    {
      testkit::InNamespace in(nb_);
      cb_.emplace(7654);
    }
  }

  // Starts both nodes and has the second join the first's stream; a failure names the
  // step.
  void Start() {
    std::vector<std::string> env = {"FLARN_REMOTE_METRICS=true",
                                    "FLARN_REMOTE_METRICS_SERVER=127.0.0.1:7654",
                                    "FLARN_REMOTE_METRICS_REPORT_INTERVAL_SECS=1",
                                    "FLARN_STD_LOG_ENABLED=false", "FLARN_HTTP_LOG_ENABLED=true"};
    if (const char* log = std::getenv("CORVEX_RELAY_LOG"))
      env.push_back(std::string("FLARN_LOG=") + log);
    sa_ = NodeSetup::Isolated(na_, root_ / ("a" + std::to_string(index_)));
    sa_.env = env;
    a_.emplace(sa_);
    stream_ = a_->WaitForAddress();
    ASSERT_FALSE(stream_.empty()) << "step: the first node's address\n" << a_->log();
    auto status = a_->WaitForStatus();
    ASSERT_TRUE(status.is_object()) << "step: the first node's API\n" << a_->log();
    const std::string a_id = status["Network"]["NetworkID"];

    sb_ = NodeSetup::Isolated(nb_, root_ / ("b" + std::to_string(index_)));
    sb_.env = env;
    sb_.bootstrap = "/ip4/" + ip_a_ + "/tcp/6666/ipfs/" + a_id;
    b_.emplace(sb_);
    ASSERT_TRUE(b_->WaitForStatus().is_object()) << "step: the second node's API\n" << b_->log();
    auto started = b_->Call("StreamStart", {{"stream_id", stream_}});
    ASSERT_TRUE(started.is_object() && started["result"]["ok"] == true)
        << "step: the second node joins the stream\n"
        << started.dump();
  }

  // ffmpeg publishing into the first node for `seconds`, in real time.
  testkit::CommandResult Publish(int seconds, const relay::media::rtmp::server::X264& x264) {
    return testkit::Run(na_.Command(relay::media::rtmp::server::FfmpegPublish(
                            sa_.Rtmp("live/" + stream_), seconds, true, true, x264)),
                        "", true);
  }

  // What Check saw of one broadcast.
  struct Broadcast {
    uint64_t count = 0;          // the segments the first node published for it
    std::vector<Entry> entries;  // theirs in the second node's playlist, when measured
    std::vector<size_t> sizes;   // the sizes the second node serves them at
  };

  // After a broadcast of `seconds` s and `frames` video frames, the first node's report of
  // its ended publish session, and the second node's playlist once it has received the
  // broadcast's last segment: the broadcast's segments are the playlist's last entries,
  // numbered on from the last broadcast's, their EXTINF add up to the broadcast's length
  // within one frame a segment (a segment runs from its first to its last packet, without
  // the last one's own length), and they hold all of its video frames (ffprobe); the second
  // node's metrics count each segment its window took once, and the broadcast's segments
  // and bytes as the first node's do. A broadcast that is not `measured` (the first, while
  // the overlay's tree forms) is only counted.
  void Check(bool measured, int seconds, int frames, Broadcast& seen) {
    constexpr double kFrame = 1.0 / 25;  // FfmpegPublish's frame rate
    sessions_++;
    Totals published;
    ASSERT_TRUE(Poll(
        [&] {
          auto r = LatestReport(*ca_);
          if (!r) return false;
          published = Published(*r);
          return published.sessions == sessions_ && published.ended;
        },
        std::chrono::seconds(60)))
        << "step: the first node's report of the ended publish session" << Logs();
    seen.count = published.segments - published_.segments;
    ASSERT_GE(seen.count, 1u);
    ASSERT_LE(seen.count, 3u) << "step: the broadcast fits the window of three";

    // The broadcast's last segment as the first node names it, and the second node once
    // it has received that one.
    auto a_status = a_->Call("Status");
    ASSERT_TRUE(a_status.is_object()) << "step: the first node's status";
    const std::string last = a_status["result"]["status"]["Publish"]["LastSegmentPublished"];
    const bool arrived = Poll(
        [&] {
          auto st = b_->Call("Status");
          if (!st.is_object()) return false;
          auto& streams = st["result"]["status"]["Watch"]["Streams"];
          return streams.contains(stream_) && streams[stream_]["LastSegmentReceived"] == last;
        },
        std::chrono::seconds(60));
    auto r = GetFromB(sb_.Http("/stream/" + stream_ + ".m3u8"));
    ASSERT_TRUE(r && r->status == 200) << "step: the second node's playlist";
    const std::vector<Entry> entries = ParsePlaylist(r->body);
    if (measured) {
      ASSERT_TRUE(arrived) << "step: the second node receives the broadcast's last segment " << last
                           << Logs();
      ASSERT_GE(entries.size(), seen.count) << r->body;
      ASSERT_EQ(entries.back().n, last_n_ + seen.count)
          << "step: the second node's playlist holds the broadcast's " << seen.count
          << " segments after #" << last_n_ << "\n"
          << r->body << Logs();
    }
    if (!entries.empty()) last_n_ = entries.back().n;

    // The second node counts every segment its window took, once: as many as the window
    // has numbered.
    Totals downloaded;
    const bool counted = Poll(
        [&] {
          auto r = LatestReport(*cb_);
          if (!r) return false;
          downloaded = Downloaded(*r, stream_);
          return downloaded.segments >= last_n_;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(counted) << "step: the second node's report counts its window's segments" << Logs();
    EXPECT_EQ(downloaded.segments, last_n_)
        << "step: the second node's metrics count each segment once";
    if (measured) {
      EXPECT_EQ(downloaded.segments - downloaded_.segments, seen.count);
      EXPECT_EQ(downloaded.bytes - downloaded_.bytes, published.bytes - published_.bytes)
          << "step: the second node counted the broadcast's bytes as the first published them";

      double total = 0;
      int got = 0;
      seen.entries.assign(entries.end() - static_cast<std::ptrdiff_t>(seen.count), entries.end());
      seen.sizes.clear();
      for (const Entry& e : seen.entries) {
        total += e.duration;
        auto seg = GetFromB(sb_.Http("/stream/" + e.uri));
        ASSERT_TRUE(seg && seg->status == 200) << "step: segment " << e.uri;
        seen.sizes.push_back(seg->body.size());
        const auto file =
            root_ / ("seg-" + std::to_string(index_) + "-" + std::to_string(e.n) + ".ts");
        testkit::WriteFile(file, seg->body);
        const int f = VideoFrames(file);
        ASSERT_GE(f, 0) << "step: ffprobe reads " << e.uri;
        got += f;
      }
      EXPECT_EQ(got, frames) << "step: every video frame of the broadcast is in the segments";
      EXPECT_GE(total, seconds - (static_cast<double>(seen.count) + 1) * kFrame)
          << "step: the playlist covers the broadcast";
      // The audio's last frame may end a little after the last video frame.
      EXPECT_LE(total, seconds + 2 * kFrame)
          << "step: the playlist covers no more than the broadcast";
    }
    published_ = published;
    downloaded_ = downloaded;
  }

  // Both nodes' log rings, for a failing step.
  std::string Logs() {
    std::string out;
    for (const NodeSetup* s : {&sa_, &sb_}) {
      if (!s->ns) continue;
      testkit::InNamespace in(*s->ns);
      auto r = http::Get(s->Http("/api/logs"), {.timeout = std::chrono::seconds(60)});
      out += (s == &sa_ ? "\nfirst node:\n" : "\nsecond node:\n") +
             (r ? r->body : r.error().message());
    }
    return out;
  }

 private:
  Expected<http::Reply> GetFromB(const std::string& url) {
    testkit::InNamespace in(nb_);
    return http::Get(url, {.timeout = std::chrono::seconds(60)});
  }

  const int index_;
  const std::filesystem::path root_;
  testkit::Lan lan_;
  testkit::NetNamespace na_, nb_;
  std::string ip_a_;
  std::optional<Collector> ca_, cb_;
  NodeSetup sa_, sb_;
  std::optional<Node> a_, b_;
  std::string stream_;
  size_t sessions_ = 0;            // publish sessions so far
  Totals published_, downloaded_;  // both nodes' counts after the last broadcast
  uint64_t last_n_ = 0;            // the second node's window's last number so far
};

}  // namespace corvex::flarn_test
