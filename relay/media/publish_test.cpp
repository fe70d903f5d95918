// The publishing half of the media server with a real ffmpeg broadcaster on 127.0.0.1, a
// real wallet and LevelDB store: each segment leaves as slices on the own live topic,
// followed by the stored description, with the publish events and status.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "chain/wallet/wallet_test_util.h"
#include "platform/testkit/testkit.h"
#include "relay/common/config_defaults.h"
#include "relay/common/global.h"
#include "relay/common/log_test_util.h"
#include "relay/media/media_log.h"
#include "relay/media/media_server.h"
#include "relay/media/rtmp/server/server_test_util.h"
#include "relay/media/upload_manager.h"

namespace corvex::relay::media {
namespace {

using namespace std::chrono_literals;

// Records what the media path publishes and the publish events, in order.
class PublishLog final : public LiveNetwork {
 public:
  using LiveNetwork::LivePublish;  // whole slices come here too, through the span form
  void LivePublish(const std::string& topic, std::span<const uint8_t> data) override {
    common::proto::StreamMessage m;
    EXPECT_TRUE(m.Unmarshal(data)) << "step: decoding a published message";
    std::lock_guard lock(mu);
    topics.push_back(topic);
    messages.push_back(std::move(m));
    cv.notify_all();
  }
  Expected<std::shared_ptr<network::pubsub::Subscription>> RevaDidscribe(
      const std::string&) override {
    return Fail("not used");
  }
  void LiveLeave(const std::string&) override {}

  void Event(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  bool WaitFor(std::chrono::seconds limit, const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
  bool HasEvent(const std::string& e) const {
    return std::find(events.begin(), events.end(), e) != events.end();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> topics;
  std::vector<common::proto::StreamMessage> messages;
  std::vector<std::string> events;
};

std::string Text(const std::shared_ptr<const dozize::proto::StreamDescription>& d) {
  return d->name + "|" + d->short_description + "|" + d->long_description + "|" + d->cover_image;
}

struct PublishRig {
  explicit PublishRig(bool rtmp_enabled = true) {
    common::InitDefaultConfig(cfg);
    cfg.Set("rtmp.enabled", rtmp_enabled);
    cfg.Set("rtmp.listen_address", "127.0.0.1:0");
    bus = event::NewEventBus();
    bus->On<event::EventPublishStart>([this](const auto& d) { net.Event("start " + Text(d)); });
    bus->On<event::EventPublishEnd>([this](const auto&) { net.Event("end"); });
    bus->On<event::EventPublishNewSegment>(
        [this](uint64_t n) { net.Event("segment " + std::to_string(n)); });
    bus->On<event::EventPublishInfoUpdate>([this](const auto& d) { net.Event("info " + Text(d)); });
    MediaServerOptions o;
    o.bus = bus;
    o.config = &cfg;
    ms =
        MediaServer::NewMediaServer(sync::Context(), &net, wallet.wallet.get(), wallet.db.get(), o);
  }
  ~PublishRig() { ms.reset(); }

  // The RTMP URL once the listener is up.
  std::string Url(const std::string& path) {
    for (int i = 0; i < 300 && !ms->uploadMgr().RtmpAddr(); i++) std::this_thread::sleep_for(100ms);
    auto a = ms->uploadMgr().RtmpAddr();
    EXPECT_TRUE(a) << "step: the RTMP listener";
    return a ? "rtmp://" + a->ToString() + "/" + path : "";
  }

  config::Reader cfg;
  std::shared_ptr<event::EventBus> bus;
  PublishLog net;
  wallet::testutil::WalletRig wallet;
  std::unique_ptr<MediaServer> ms;
};

TEST(Publish, SegmentsLeaveAsSlicesFollowedByTheStoredDescription) {
  if (!corvex::testkit::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  {
    std::lock_guard lock(common::G());
    common::G().Status.Publish = {};
  }
  PublishRig rig;
  // Only a cover image: the start event carries an empty description, the updates all four.
  common::proto::StreamInfo desc;
  desc.cover_image = "http://x/c.png";
  ASSERT_TRUE(rig.ms->SetStreamInfo(desc));
  common::testutil::CapturedLog captured;
  (void)MediaLog();  // the logger exists from its first use
  const auto media_level = common::LoggerLevel("Media");
  ASSERT_TRUE(common::SetLoggerLevel("Media", common::Level::kInfo));
  struct RestoreLevel {
    common::Level level;
    ~RestoreLevel() { common::SetLoggerLevel("Media", level); }
  } restore{media_level.value_or(common::Level::kError)};
  rig.ms->Start();
  const std::string id = rig.ms->GetStreamID();
  const std::string url = rig.Url("live/x");
  auto r = corvex::testkit::Run(rtmp::server::FfmpegPublish(url, 10), "", true);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  ASSERT_TRUE(rig.net.WaitFor(30s, [&] { return rig.net.HasEvent("end"); }))
      << "step: the end of the publish";
  EXPECT_FALSE(rig.ms->GetMyStreamInfo().Online);
  {
    // The RTMP server's lines reach the node's "Media" logger.
    const std::string filed = url.substr(0, url.rfind('/') + 1) + id;
    std::lock_guard lock(captured.mu_);
    std::vector<std::string> media;
    for (const auto& e : captured.entries)
      if (e.logger == "Media" && e.message.find("RTMP publisher") != std::string::npos)
        media.push_back(e.message);
    EXPECT_EQ(media, (std::vector<std::string>{"New RTMP publisher accepted: " + filed,
                                               "RTMP publisher closed: " + filed}));
  }

  std::lock_guard lock(rig.net.mu);
  // 10 s with a key frame every second: two 4-second segments, then the last 2 seconds,
  // handed out when the broadcast ends and before the end event.
  ASSERT_EQ(rig.net.messages.size(), 6u);
  for (const auto& t : rig.net.topics) EXPECT_EQ(t, id);
  std::vector<std::string> want = {"start |||"};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    const auto* seg = rig.net.messages[2 * i].GetSegment();
    ASSERT_NE(seg, nullptr);
    EXPECT_EQ(seg->seq, static_cast<uint64_t>(i + 1));
    EXPECT_EQ(seg->part, 0);
    EXPECT_EQ(seg->totalParts, 1);
    EXPECT_EQ(static_cast<size_t>(seg->len), seg->data.size());
    EXPECT_EQ(seg->data.size() % 188, 0u);
    EXPECT_NEAR(seg->duration, i < 2 ? 3.96 : 1.96, 0.05);
    EXPECT_TRUE(seg->name.starts_with("/live/" + id + "/")) << seg->name;
    const auto* info = rig.net.messages[2 * i + 1].GetInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->cover_image, "http://x/c.png");
    want.push_back("segment " + std::to_string(seg->len));
    want.push_back("info |||http://x/c.png");
  }
  want.push_back("end");
  EXPECT_EQ(rig.net.events, want);
  const auto& seg3 = *rig.net.messages[4].GetSegment();
  std::lock_guard g(common::G());
  EXPECT_TRUE(common::G().Status.Publish.Enabled);
  EXPECT_EQ(common::G().Status.Publish.ListeningAddress, "127.0.0.1:0");
  EXPECT_EQ(common::G().Status.Publish.LastSegmentPublished, seg3.name);
}

TEST(Publish, NoRtmpListenerWhenDisabled) {
  {
    std::lock_guard lock(common::G());
    common::G().Status.Publish = {};
  }
  PublishRig rig(/*rtmp_enabled=*/false);
  rig.ms->Start();
  std::this_thread::sleep_for(200ms);  // an RTMP task, were there one, would have started
  EXPECT_FALSE(rig.ms->uploadMgr().RtmpAddr());
  std::lock_guard g(common::G());
  EXPECT_FALSE(common::G().Status.Publish.Enabled);
}

TEST(Publish, ListenAddresses) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused
  } cases[] = {
      {"127.0.0.1:1935", "127.0.0.1:1935"},
      {":1935", "0.0.0.0:1935"},
      {"localhost:1", "127.0.0.1:1"},
      {"[::1]:80", "[::1]:80"},
      {"127.0.0.1", ""},
      {"127.0.0.1:x", ""},
      {"127.0.0.1:70000", ""},
      {"example.org:1935", ""},
  };
  for (const auto& c : cases) {
    auto e = ParseListenAddress(c.in);
    EXPECT_EQ(e ? e->ToString() : "", c.out) << c.in;
  }
}

}  // namespace
}  // namespace corvex::relay::media
