#include "platform/sync/line_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvex::sync {
namespace {

using namespace std::chrono_literals;

// The lines a run of Admit calls lets through: when each came, and the count it carries.
struct Written {
  Duration at;
  uint64_t suppressed;
};

TEST(LineLimiter, ABurstOfAThousandGivesTheFirstFewThenOneCountLinePerInterval) {
  LineLimiter limiter({.burst = 5, .interval = 10s});
  const TimePoint t0 = Clock::now();
  // A thousand lines over 50 s, one every 50 ms.
  std::vector<Written> written;
  for (int i = 0; i < 1000; i++) {
    Duration at = 50ms * i;
    if (auto a = limiter.Admit("peer-a", t0 + at); a.write) written.push_back({at, a.suppressed});
  }
  ASSERT_EQ(written.size(), 5u + 4u) << "the first five, then one at 10, 20, 30 and 40 s";
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(written[i].at, 50ms * static_cast<int>(i));
    EXPECT_EQ(written[i].suppressed, 0u);
  }
  uint64_t reported = 0;
  for (size_t i = 5; i < written.size(); i++) {
    SCOPED_TRACE("count line " + std::to_string(i - 5));
    EXPECT_EQ(written[i].at, 10s * static_cast<int>(i - 4));
    EXPECT_GT(written[i].suppressed, 0u);
    reported += written[i].suppressed;
  }
  // Every line is written or counted: those after the last count line are still to come.
  const uint64_t held_since = 1000 - 1 - (40s / 50ms);
  EXPECT_EQ(written.size() + reported + held_since, 1000u);
  EXPECT_EQ(written[5].suppressed, 200u - 5u) << "lines 5 to 199, before the 10 s mark";

  // Another key has its own budget; a key left quiet earns its first lines back.
  EXPECT_TRUE(limiter.Admit("peer-b", t0 + 50s).write);
  int again = 0;
  for (int i = 0; i < 10; i++) again += limiter.Admit("peer-a", t0 + 200s).write;
  EXPECT_EQ(again, 5);
}

TEST(LineLimiter, MadeUpKeysShareOneBudgetOnceTheTableIsFull) {
  LineLimiter limiter({.burst = 2, .interval = 1s, .max_keys = 4});
  const TimePoint t0 = Clock::now();
  int written = 0;
  for (int i = 0; i < 100; i++) {
    written += limiter.Admit("peer-" + std::to_string(i), t0).write;
    written += limiter.Admit("peer-" + std::to_string(i), t0).write;
  }
  EXPECT_EQ(limiter.keys(), 4u);
  EXPECT_EQ(written, 4 * 2 + 2) << "four keys of their own and one shared budget";

  // Keys that have earned everything back are forgotten to make room, and their lines
  // go out again.
  EXPECT_TRUE(limiter.Admit("peer-new", t0 + 2s).write);
  EXPECT_EQ(limiter.keys(), 1u);
  EXPECT_TRUE(limiter.Admit("peer-0", t0 + 2s).write);
}

}  // namespace
}  // namespace corvex::sync
