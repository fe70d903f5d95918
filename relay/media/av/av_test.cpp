/*
 * Checks the text form of Info, the timestamp base and liveness clock of RWBaser, and the way
 * Packet copies share one body. The liveness test sleeps against the real steady clock, so its
 * margins are real milliseconds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "relay/media/av/bytes.h"
#include "relay/media/av/info.h"
#include "relay/media/av/packet.h"
#include "relay/media/av/rw_baser.h"

namespace corvex::relay::media::av {
namespace {

TEST(InfoTest, TextForm) {
  Info i{"live/abc", "rtmp://127.0.0.1:1935/live/abc", "u1", true};
  EXPECT_EQ(i.String(),
            "<key: live/abc, URL: rtmp://127.0.0.1:1935/live/abc, UID: u1, Inter: true>");
  i.Inter = false;
  EXPECT_EQ(i.String(),
            "<key: live/abc, URL: rtmp://127.0.0.1:1935/live/abc, UID: u1, Inter: false>");
  EXPECT_FALSE(i.IsInterval());
}

TEST(RWBaserTest, TimestampBaseTakesTheLaterOfAudioAndVideo) {
  struct Case {
    uint32_t video, audio, other, want;
  } cases[] = {
      {100, 200, 999, 200}, {300, 200, 999, 300}, {0, 0, 5, 0}, {0xFFFFFFFF, 1, 0, 0xFFFFFFFF}};
  for (const auto& c : cases) {
    RWBaser b(std::chrono::seconds(10));
    b.RecTimeStamp(c.video, 9);
    b.RecTimeStamp(c.audio, 8);
    b.RecTimeStamp(c.other, 18);  // data messages never move the base
    // Recording alone leaves the base at 0 until CalcBaseTimestamp runs.
    EXPECT_EQ(b.BaseTimeStamp(), 0u);
    b.CalcBaseTimestamp();
    // The comparison is plain unsigned, so 0xFFFFFFFF counts as later than 1.
    EXPECT_EQ(b.BaseTimeStamp(), c.want);
  }
}

TEST(RWBaserTest, AliveUntilTheTimeoutPassesWithoutActivity) {
  RWBaser b(std::chrono::milliseconds(60));
  EXPECT_TRUE(b.Alive());
  // Construction starts the clock, so 80 ms of silence outlasts the 60 ms timeout.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_FALSE(b.Alive());
  b.SetPreTime();
  EXPECT_TRUE(b.Alive());
}

TEST(PacketTest, CopiesShareTheBodyAndNarrowOnlyTheirOwnView) {
  Packet a;
  a.Data = SharedBytes(std::vector<uint8_t>{1, 2, 3, 4, 5});
  Packet b = a;
  b.Data.RemovePrefix(2);
  EXPECT_EQ(a.Data.size(), 5u);
  EXPECT_EQ(b.Data.size(), 3u);
  EXPECT_EQ(b.Data[0], 3);
  EXPECT_EQ(a.Data.data() + 2, b.Data.data());  // same bytes, no copy
  // Header is still null here, and both accessors test for that before calling through it.
  EXPECT_EQ(a.VideoHeader(), nullptr);
  EXPECT_EQ(a.AudioHeader(), nullptr);
}

}  // namespace
}  // namespace corvex::relay::media::av
