// A real ffmpeg broadcaster publishing over RTMP on 127.0.0.1 to a real media server (its
// upload manager, segmenter and event bus, over a real wallet and LevelDB store): the
// reporter on the same bus ends up with one completed publish session whose segments and
// bytes are those the media path published.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "chain/wallet/wallet_test_util.h"
#include "platform/testkit/testkit.h"
#include "relay/common/config_defaults.h"
#include "relay/media/media_server.h"
#include "relay/media/rtmp/server/server_test_util.h"
#include "relay/metrics/client/metrics.h"

namespace corvex::relay::metrics::client {
namespace {

using namespace std::chrono_literals;

// Takes the published slices and nothing else.
class Sink final : public media::LiveNetwork {
 public:
  using media::LiveNetwork::LivePublish;
  void LivePublish(const std::string&, std::span<const uint8_t>) override {}
  Expected<std::shared_ptr<network::pubsub::Subscription>> RevaDidscribe(
      const std::string&) override {
    return Fail("not used");
  }
  void LiveLeave(const std::string&) override {}
};

TEST(MetricsPublish, FfmpegPublishGivesOneSessionWithCountedSegments) {
  if (!corvex::testkit::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  config::Reader cfg;
  common::InitDefaultConfig(cfg);
  cfg.Set("rtmp.enabled", true);
  cfg.Set("rtmp.listen_address", "127.0.0.1:0");
  auto bus = event::NewEventBus();
  Options o;
  o.config = &cfg;
  o.bus = bus.get();
  Metrics m("QmNet", "0xstream", nullptr, o);
  m.reigsterEventHandlers(*bus);

  // What the media path reported, seen after the reporter's handlers.
  std::mutex mu;
  std::condition_variable cv;
  uint64_t segments = 0, bytes = 0;
  bool ended = false;
  bus->On<event::EventPublishNewSegment>([&](uint64_t n) {
    std::lock_guard lock(mu);
    segments++;
    bytes += n;
  });
  bus->On<event::EventPublishEnd>([&](const event::NoPayload&) {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  });

  Sink sink;
  wallet::testutil::WalletRig wallet;
  media::MediaServerOptions mo;
  mo.bus = bus;
  mo.config = &cfg;
  auto ms = media::MediaServer::NewMediaServer(sync::Context(), &sink, wallet.wallet.get(),
                                               wallet.db.get(), mo);
  ms->Start();
  ASSERT_TRUE(corvex::testkit::Eventually([&] { return ms->uploadMgr().RtmpAddr().has_value(); }))
      << "step: the RTMP listener";
  const std::string url = "rtmp://" + ms->uploadMgr().RtmpAddr()->ToString() + "/live/x";
  auto r = corvex::testkit::Run(media::rtmp::server::FfmpegPublish(url, 10), "", true);
  ASSERT_EQ(r.exit_code, 0) << "step: ffmpeg publishes: " << r.output;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return ended; })) << "step: the publish ends";
  }
  ms.reset();

  auto report = m.generateReport();
  ASSERT_TRUE(report) << "step: a report";
  proto::MetricsReport rep;
  ASSERT_TRUE(rep.Unmarshal(*report));
  ASSERT_EQ(rep.GetPublishStats().sessions.size(), 1u);
  const auto& s = rep.GetPublishStats().sessions[0];
  std::lock_guard lock(mu);
  // 10 s with a key frame every second make two 4-second segments and a short tail.
  EXPECT_GE(segments, 2u);
  EXPECT_EQ(s.segments_count, segments);
  EXPECT_EQ(s.segments_total_bytes, bytes);
  EXPECT_GT(bytes, 0u);
  EXPECT_NE(s.ended_at, kZeroTimeUnix);
  EXPECT_GE(s.ended_at, s.started_at);
  EXPECT_TRUE(rep.GetDownloadStats().sessions.empty());
}

}  // namespace
}  // namespace corvex::relay::metrics::client
