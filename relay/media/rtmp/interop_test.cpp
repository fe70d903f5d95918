// Real RTMP clients against a test server on 127.0.0.1: ffmpeg as publisher and as player
// (a player checks our handshake digest), and rtmpdump.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/testkit/testkit.h"
#include "platform/net/tcp.h"
#include "relay/media/rtmp/session.h"

namespace corvex::relay::media::rtmp {
namespace {

struct SessionRecord {
  std::string app, name, type, url;
  bool publisher = false;
  int audio = 0, video = 0, data = 0;
  int video_keyframes = 0;
  Error end;
};

// Accepts connections on an ephemeral port and runs one session per connection.
class TestServer {
 public:
  TestServer() {
    auto l = net::TcpListener::Listen(net::Endpoint{"127.0.0.1", 0});
    EXPECT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
    accept_ = std::jthread([this] { AcceptLoop(); });
  }
  ~TestServer() {
    listener_->Close();
    accept_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c->Close();
    }
    for (auto& t : sessions_) t.join();
  }
  uint16_t port() const { return listener_->addr().port; }
  std::string Url(const std::string& path) const {
    return "rtmp://127.0.0.1:" + std::to_string(port()) + "/" + path;
  }
  // Waits until `n` sessions have ended.
  std::vector<SessionRecord> WaitEnded(size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return records_.size() >= n; });
    return records_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      auto c = listener_->Accept();
      if (!c) return;
      std::lock_guard lock(mu_);
      net::TcpConn* raw = c->get();
      conns_.push_back(std::move(*c));
      sessions_.emplace_back([this, raw] { Serve(raw); });
    }
  }
  void Serve(net::TcpConn* conn) {
    SessionRecord rec;
    SessionHandlers h;
    h.on_ready = [&](const ConnServer& s) {
      auto info = s.GetInfo();
      rec.app = info.app;
      rec.name = info.name;
      rec.url = info.url;
      rec.type = s.PublishInfo.Type;
      rec.publisher = s.isPublisher;
      return true;
    };
    h.on_media = [&](const ChunkStream& cs) {
      if (cs.TypeID == kMsgAudio) rec.audio++;
      if (cs.TypeID == kMsgVideo) {
        rec.video++;
        if (cs.Length > 0 && (cs.Data[0] >> 4) == 1) rec.video_keyframes++;
      }
      if (cs.TypeID == kMsgDataAmf0 || cs.TypeID == kMsgDataAmf3) rec.data++;
    };
    SessionOptions opts;
    opts.idle_timeout = std::chrono::seconds(5);
    rec.end = RunSession(conn, h, opts);
    std::lock_guard lock(mu_);
    records_.push_back(rec);
    cv_.notify_all();
  }

  std::unique_ptr<net::TcpListener> listener_;
  std::jthread accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<net::TcpConn>> conns_;
  std::vector<std::jthread> sessions_;
  std::vector<SessionRecord> records_;
};

TEST(RealClients, FfmpegPublishes) {
  if (!corvex::testkit::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  TestServer server;
  // 2 seconds at 25 frames per second with a key frame every second, and AAC audio.
  auto r = corvex::testkit::Run({"timeout",
                                 "60",
                                 "ffmpeg",
                                 "-hide_banner",
                                 "-loglevel",
                                 "error",
                                 "-re",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "testsrc=size=160x120:rate=25",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "sine=f=440:sample_rate=44100",
                                 "-t",
                                 "2",
                                 "-c:v",
                                 "libx264",
                                 "-preset",
                                 "ultrafast",
                                 "-g",
                                 "25",
                                 "-c:a",
                                 "aac",
                                 "-f",
                                 "flv",
                                 server.Url("live/abc")},
                                "", true);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  auto recs = server.WaitEnded(1, std::chrono::seconds(20));
  ASSERT_EQ(recs.size(), 1u);
  const auto& s = recs[0];
  EXPECT_TRUE(s.publisher);
  EXPECT_EQ(s.app, "live");
  EXPECT_EQ(s.name, "abc");
  EXPECT_EQ(s.type, "live");
  EXPECT_EQ(s.url, server.Url("live/abc"));
  // The sequence header and 2 s of frames (ffmpeg may round up to one more), with a key
  // frame every 25 frames; the sequence header is flagged as a key frame too.
  EXPECT_GE(s.video, 51);
  EXPECT_LE(s.video, 52);
  EXPECT_EQ(s.video_keyframes, 1 + (s.video - 1 + 24) / 25);
  // The audio sequence header and about 2 s of 1024-sample frames at 44.1 kHz.
  EXPECT_GE(s.audio, 80);
  EXPECT_LE(s.audio, 95);
  EXPECT_EQ(s.data, 1);  // onMetaData
  EXPECT_TRUE(s.end == net::kErrEof) << s.end.message();
}

// As a player, ffmpeg checks the digest in our S1 and the signature of our S2 before it
// sends its connect; a play command arriving proves both passed.
TEST(RealClients, FfmpegPlayerAcceptsOurDigestHandshake) {
  if (!corvex::testkit::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  TestServer server;
  auto r = corvex::testkit::Run({"timeout", "30", "ffmpeg", "-hide_banner", "-loglevel", "debug",
                                 "-i", server.Url("live/abc"), "-t", "1", "-f", "null", "-"},
                                "", true);
  auto recs = server.WaitEnded(1, std::chrono::seconds(20));
  ASSERT_EQ(recs.size(), 1u) << r.output;
  EXPECT_FALSE(recs[0].publisher);
  EXPECT_EQ(recs[0].name, "abc");
  EXPECT_EQ(recs[0].app, "live");
  EXPECT_EQ(r.output.find("validating failed"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Signature mismatch"), std::string::npos) << r.output;
}

TEST(RealClients, RtmpdumpPlays) {
  if (!corvex::testkit::HaveProgram("rtmpdump")) GTEST_SKIP() << "rtmpdump not installed";
  TestServer server;
  corvex::testkit::TempDir dir;
  auto r = corvex::testkit::Run({"timeout", "30", "rtmpdump", "-q", "-r", server.Url("live/abc"),
                                 "-o", (dir.path() / "out.flv").string(), "-B", "1"},
                                "", true);
  auto recs = server.WaitEnded(1, std::chrono::seconds(20));
  ASSERT_EQ(recs.size(), 1u) << r.output;
  EXPECT_FALSE(recs[0].publisher);
  EXPECT_EQ(recs[0].app, "live");
  EXPECT_EQ(recs[0].name, "abc");
  EXPECT_EQ(recs[0].url, server.Url("live/abc"));
}

// A client that connects and then says nothing ends only its own session, within the
// handshake deadline, while another client publishes normally.
TEST(RealClients, StalledPeerEndsOnlyItsOwnSession) {
  if (!corvex::testkit::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  TestServer server;
  auto silent = net::Dial(sync::Context(), "127.0.0.1", server.port(), std::chrono::seconds(10));
  ASSERT_TRUE(silent);
  auto r =
      corvex::testkit::Run({"timeout", "60", "ffmpeg", "-hide_banner", "-loglevel", "error", "-f",
                            "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "1", "-c:v",
                            "libx264", "-preset", "ultrafast", "-f", "flv", server.Url("live/abc")},
                           "", true);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  auto recs = server.WaitEnded(2, std::chrono::seconds(20));
  ASSERT_EQ(recs.size(), 2u);
  int published = 0, timed_out = 0;
  for (const auto& s : recs) {
    if (s.publisher && s.video >= 26) published++;
    if (s.end == net::kErrTimeout) timed_out++;
  }
  EXPECT_EQ(published, 1);
  EXPECT_EQ(timed_out, 1);
}

}  // namespace
}  // namespace corvex::relay::media::rtmp
