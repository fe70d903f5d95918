// The libp2p host against peers that misbehave after the handshake. Each row runs one attack
// of this folder's library on a host in this process, whose deadlines are a second, while an
// honest host echoes through it all along; what the process costs (threads, resident memory,
// CPU time) is read through testkit::ResourceProbe, and what the host did from the attack's
// own count of resets and closes.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/libp2p/host/echo_host_test_util.h"
#include "platform/libp2p/host/host.h"
#include "platform/sync/task_group.h"
#include "platform/testkit/resource_probe.h"
#include "platform/testkit/testkit.h"
#include "tests/hostile/host/attacks.h"

namespace corvex::hostile::host {
namespace {

using namespace std::chrono_literals;
namespace lh = libp2p::host;

constexpr auto kDeadline = 1s;

// The host under attack and an honest peer that echoes through it until the row ends.
class Stage {
 public:
  Stage() {
    auto o = lh::testutil::EchoHostOptions();
    o.negotiation_timeout = kDeadline;
    o.frame_timeout = kDeadline;
    o.log = log_.Fn();
    target_ = lh::testutil::MakeEchoHost(std::move(o));
    honest_ = lh::testutil::MakeEchoHost();
    auto addr = libp2p::Multiaddr::Parse(target_->Addrs()[0].ToString() + "/p2p/" +
                                         target_->id().ToString());
    EXPECT_TRUE(honest_->Connect(*addr)) << "the honest peer connecting";
    EXPECT_TRUE(honest_->WaitIdentified(target_->id(), 30s)) << "the honest peer's identify";
    EXPECT_TRUE(target_->WaitIdentified(honest_->id(), 30s)) << "the host's identify";
  }
  ~Stage() { StopHonest(); }

  Target target() const {
    // /ip4/127.0.0.1/tcp/<port>
    auto text = target_->Addrs()[0].ToString();
    Target t;
    t.host = "127.0.0.1";
    t.port = static_cast<uint16_t>(std::stoi(text.substr(text.rfind('/') + 1)));
    return t;
  }

  // Echo round trips and pings through the host, one after another, until StopHonest.
  void StartHonest() {
    auto started = tasks_.Go([this] {
      std::vector<uint8_t> data(4096, 0x42), buf(4096);
      while (!stop_) {
        bool good = false;
        if (auto s = honest_->NewStream(target_->id(), {lh::testutil::kEcho})) {
          good = (*s)->Write(data) && (*s)->CloseWrite() && (*s)->ReadFull(buf) && buf == data;
          (*s)->Close();
        }
        good = good && lh::testutil::PingWithin(*honest_, target_->id(), 30s);
        (good ? served_ : failed_)++;
      }
    });
    EXPECT_TRUE(started) << "the honest peer's thread";
  }
  void StopHonest() {
    stop_ = true;
    tasks_.Wait();
  }
  int served() const { return served_; }
  int failed() const { return failed_; }
  lh::Host& host() { return *target_; }
  lh::testutil::LogSink& log() { return log_; }

 private:
  lh::testutil::LogSink log_;
  std::unique_ptr<lh::Host> target_, honest_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0}, failed_{0};
  sync::TaskGroup tasks_;
};

struct Row {
  const char* name;
  const char* attack;  // its name in Attacks()
  std::function<void(AttackOptions&)> options;
  // What the attack may add to the process, the attacker's own reader threads (one per
  // connection) included.
  testkit::ResourceBounds bounds;
  std::function<void(const AttackReport&, Stage&)> check;
};

// A round's wait for the host, far past the one-second deadlines, for a machine under load.
constexpr auto kPatience = 20s;

TEST(HostHostile, PeerMisbehavesAfterTheHandshake) {
  const Row rows[] = {
      {"4 connections of 1000 streams that never negotiate",
       "unnegotiated-streams",
       [](AttackOptions& o) {
         o.connections = 4;
         o.streams = 1000;
       },
       // Per connection the host's reader, its read-ahead and its identify of the peer (which
       // never answers), and the attacker's reader: 16; a thread per stream would be 4000.
       {.threads = 4 * 4 + 8, .resident_bytes = 64 << 20},
       [](const AttackReport& r, Stage& stage) {
         EXPECT_EQ(r.sessions, 4u);
         EXPECT_EQ(r.streams, 4000u);
         EXPECT_EQ(r.reset, r.streams) << "streams left open past their deadline";
         EXPECT_EQ(r.closed, 0u) << "the connections themselves did nothing wrong";
         EXPECT_LT(r.slowest, kPatience) << "the last reset, after the deadline of 1 s";
         EXPECT_TRUE(testkit::Eventually([&] {
           return stage.host().resources().transient().streams_inbound == 0;
         })) << "streams still counted in negotiation";
         EXPECT_TRUE(stage.log().Has("reset: no protocol agreed within"));
       }},
      {"3 connections stalled inside a Noise length, a Noise frame and a yamux header",
       "stalled-frame",
       [](AttackOptions& o) { o.connections = 3; },
       {.threads = 3 * 4 + 8, .resident_bytes = 32 << 20},
       [](const AttackReport& r, Stage& stage) {
         EXPECT_EQ(r.sessions, 3u);
         EXPECT_EQ(r.closed, 3u) << "stalled connections the host kept";
         EXPECT_LT(r.slowest, kPatience) << "the last drop, after the deadline of 1 s";
         EXPECT_TRUE(stage.log().Has("dropped: a frame begun and not finished within 1000 ms"));
       }},
      {"a stream whose handler reads nothing, flooded on and past its reset",
       "unread-flood",
       [](AttackOptions& o) { o.protocol = lh::kIdentifyProtocol; },
       // Taking in and dropping the flood without end cost most of a core.
       {.threads = 1 + 8, .resident_bytes = 32 << 20, .cpu = 2s},
       [](const AttackReport& r, Stage&) {
         EXPECT_EQ(r.reset, 1u) << "the flooded stream";
         EXPECT_LE(r.most_before_reset, lh::kYamuxInitialWindow)
             << "taken before the reset: more than the window the stream was given";
         EXPECT_EQ(r.closed, 1u) << "the connection that flooded on past the reset";
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Stage stage;
    AttackOptions o;
    o.target = stage.target();
    o.duration = 1ms;  // one round
    o.patience = kPatience;
    row.options(o);
    testkit::ResourceProbe probe;
    stage.StartHonest();
    const Attack* attack = hostile::FindAttack(Attacks(), row.attack);
    ASSERT_NE(attack, nullptr) << row.attack;
    auto report = attack->run(sync::Context(), o);
    ASSERT_TRUE(report) << "the attack did not run: " << report.error().message();
    // The honest peer is served once more after the attack, whatever came before.
    auto after = stage.served();
    EXPECT_TRUE(testkit::Eventually([&] { return stage.served() > after; }, 60s))
        << "the honest peer after the attack";
    stage.StopHonest();
    auto window = probe.Stop();
    EXPECT_TRUE(testkit::WithinBounds(window, row.bounds)) << report->Summary();
    EXPECT_EQ(stage.failed(), 0) << "echo round trips and pings of the honest peer that failed";
    row.check(*report, stage);
  }
}

}  // namespace
}  // namespace corvex::hostile::host
