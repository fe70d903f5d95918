/*
 * Exercises the header checks with signed blocks and fixed times passed in as arguments, so no
 * result depends on the real clock. Two tables cover the signature, clock and reach limits on both
 * sides of their boundaries. The later tests feed NextTipAnchor's result back in as the tip, which
 * shows how the anchor moves over several blocks.
 */
#include "chain/uptime/block_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "chain/uptime/uptime_test_util.h"

namespace corvex::uptime {
namespace {

using testutil::Signed;

constexpr int64_t kInterval = 6;

// A block at `height` stamped `ts`, signed by the test proposer.
std::shared_ptr<core::Block> StampedAt(uint64_t height, int64_t ts) {
  auto b = blockchain::testutil::MakeBlock(height, common::Hash{});
  // Set before signing, so the signature is made over the header as the checks will see it.
  b->BlockHeader->Timestamp = mpz_class(static_cast<signed long>(ts));
  return Signed(b);
}

// Each case alters a block that is already signed. The two cases that replace or remove the
// timestamp still expect a timestamp error, because the clock checks run before the signature is
// looked at; moving the signature check first would change which error they get.
TEST(BlockCheck, SignatureAndClock) {
  const int64_t now = 1'700'005'000;
  struct Case {
    const char* what;
    int64_t stampedAhead;                      // seconds after now
    std::function<void(core::Block&)> change;  // after signing
    const Error* want;                         // null: passes
  };
  const auto keep = [](core::Block&) {};
  const std::vector<Case> cases = {
      {"signed, stamped now", 0, keep, nullptr},
      {"stamped an hour ago", -3600, keep, nullptr},
      {"30 s ahead of the clock", 30, keep, nullptr},
      {"31 s ahead of the clock", 31, keep, &kErrBlockFromFuture},
      {"a timestamp past 64 bits", 0,
       [](core::Block& b) { b.BlockHeader->Timestamp = mpz_class("1000000000000000000000000"); },
       &kErrBlockFromFuture},
      {"no timestamp", 0, [](core::Block& b) { b.BlockHeader->Timestamp.reset(); },
       &kErrBlockNoTimestamp},
      {"unsigned", 0, [](core::Block& b) { b.BlockHeader->Signature.reset(); },
       &kErrBlockNotSigned},
      {"height changed after signing", 0, [](core::Block& b) { b.BlockHeader->Height += 1000; },
       &kErrBlockNotSigned},
      {"another proposer named", 0, [](core::Block& b) { b.BlockHeader->Proposer[0] ^= 1; },
       &kErrBlockNotSigned},
      {"garbage signature", 0,
       [](core::Block& b) {
         b.BlockHeader->Signature = crypto::Signature(std::vector<uint8_t>(65, 7));
       },
       &kErrBlockNotSigned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = StampedAt(1000, now + c.stampedAhead);
    c.change(*b);
    Status st = CheckBlockSignatureAndTime(*b->BlockHeader, now);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      // Matching the exact error catches a block that is refused for the wrong reason.
      EXPECT_TRUE(st.error().Is(*c.want)) << st.error().message();
    }
  }
}

TEST(BlockCheck, ReachGrowsOneHeightPerIntervalSinceTheTipWasReached) {
  const TipAnchor tip{1000, 1'700'000'000};
  struct Case {
    const char* what;
    uint64_t height;
    int64_t now;
    bool passes;
  };
  // The allowance is (now + 30 - reachedAt) / 6, rounded down: 90 / 6 = 15 after a minute, 30 / 6
  // = 5 at once, and 3630 / 6 = 605 after an hour. With the clock 100 s behind the anchor the room
  // is -70, so even one height up is refused, while the tip's own height passes because it is
  // never measured.
  const std::vector<Case> cases = {
      // 60 s after the tip plus the 30 s skew: 15 heights.
      {"15 ahead after 60 s", 1015, tip.reachedAt + 60, true},
      {"16 ahead after 60 s", 1016, tip.reachedAt + 60, false},
      {"5 ahead at once (the skew)", 1005, tip.reachedAt, true},
      {"6 ahead at once", 1006, tip.reachedAt, false},
      {"the forged height of the attack", 1'000'000'000'000'000, tip.reachedAt + 3600, false},
      {"the top of the range", UINT64_MAX, tip.reachedAt + 3600, false},
      {"below the tip", 900, tip.reachedAt, true},
      {"at the tip", 1000, tip.reachedAt - 100, true},
      {"a clock behind the tip", 1001, tip.reachedAt - 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = StampedAt(c.height, c.now);
    Status st = CheckBlockReach(*b->BlockHeader, tip, c.now, kInterval);
    EXPECT_EQ(static_cast<bool>(st), c.passes);
    // The second condition avoids asking a passing status for its error; the mismatch has already
    // been reported above.
    if (!c.passes && !st) {
      EXPECT_TRUE(st.error().Is(kErrBlockOutOfReach));
    }
  }
  // The same height that the table refuses an hour after the tip passes here without one.
  auto far = StampedAt(1'000'000'000'000'000, tip.reachedAt);
  EXPECT_TRUE(CheckBlockReach(*far->BlockHeader, std::nullopt, tip.reachedAt, kInterval))
      << "without a tip there is nothing to measure against";
}

// A forger who makes each block the tip the moment the reach check allows, stamping it
// with the oldest timestamp it can (the first tip's), still gets no further than one
// height per interval since the first tip, plus the skew.
TEST(BlockCheck, ForgedTipsWithOldTimestampsBuyNoRoom) {
  // The clock stands still at 600 s after the first tip. The first round climbs (600 + 30) / 6 =
  // 105 heights to 1105, and the anchor moves to start + 630 despite the old stamp. That leaves
  // the second round no room, so it ends the loop.
  std::optional<TipAnchor> tip = TipAnchor{1000, 1'700'000'000};
  const int64_t start = tip->reachedAt;
  const int64_t now = start + 600;
  for (int step = 0; step < 50; ++step) {
    SCOPED_TRACE(step);
    // The highest height that passes now, stamped with the first tip's time.
    uint64_t h = tip->height;
    // Climbs one height at a time up to the first refusal; the allowance stays the same within a
    // round because tip and now do not change.
    while (true) {
      auto next = StampedAt(h + 1, start);
      if (!CheckBlockReach(*next->BlockHeader, tip, now, kInterval)) break;
      h++;
    }
    // A round without progress means the room is used up; the 50 rounds are only an upper limit.
    if (h == tip->height) break;
    auto taken = StampedAt(h, start);
    tip = NextTipAnchor(*taken->BlockHeader, tip, kInterval);
  }
  EXPECT_EQ(tip->height, 1000u + (600 + 30) / 6) << "one height per 6 s since the first tip";
  EXPECT_EQ(tip->reachedAt, start + static_cast<int64_t>(tip->height - 1000) * kInterval);
}

TEST(BlockCheck, TheAnchorFollowsTheTipsTimestampWhenItIsLater) {
  auto first = StampedAt(1000, 1'700'000'000);
  TipAnchor a = NextTipAnchor(*first->BlockHeader, std::nullopt, kInterval);
  EXPECT_EQ(a.height, 1000u);
  EXPECT_EQ(a.reachedAt, 1'700'000'000);
  auto late = StampedAt(1001, 1'700'000'100);  // a slow chain: its own time wins
  // One interval after the first tip would be 1'700'000'006, so the later stamp is taken.
  TipAnchor b = NextTipAnchor(*late->BlockHeader, a, kInterval);
  EXPECT_EQ(b.reachedAt, 1'700'000'100);
  auto quick = StampedAt(1003, 1'700'000'101);  // faster than the interval: the interval wins
  // Two heights at 6 s each put the earliest time at 1'700'000'112, which beats the stamp of
  // 1'700'000'101.
  EXPECT_EQ(NextTipAnchor(*quick->BlockHeader, b, kInterval).reachedAt, 1'700'000'112);
  auto lower = StampedAt(900, 1'700'000'200);
  // Measured against b, since the result for 1003 was not kept as an anchor.
  EXPECT_EQ(NextTipAnchor(*lower->BlockHeader, b, kInterval).height, 1001u)
      << "a lower block leaves the anchor";
}

}  // namespace
}  // namespace corvex::uptime
