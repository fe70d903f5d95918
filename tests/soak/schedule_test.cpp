/*
 * Checks DrawSchedule on the plan alone; no program is started and no time passes. One test
 * renders whole schedules as text and compares them across peer orders and seeds. The other draws
 * schedules of several lengths and seeds and walks each fault list once, tracking for each track
 * when it is next free. SlotOf supplies the time a fault occupies, which is longer than the
 * fault's own length.
 */
#include "tests/soak/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace corvex::soak {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kHostile = {"chain/address-requests",
                                           "chain/impostor",
                                           "chain/unsolicited-replies",
                                           "chain/stalled-reader",
                                           "chain/forged-tip",
                                           "chain/forged-votes",
                                           "overlay/lying-ihave",
                                           "overlay/forged-seqno",
                                           "overlay/graft-amplification",
                                           "overlay/topic-flood",
                                           "host/unnegotiated-streams",
                                           "media/trickle",
                                           "rpc/idlers",
                                           "rpc/batches"};

// An unknown kind fails the test but yields a zero slot, so the caller's remaining checks still
// run.
Seconds SlotOf(const Fault& f) {
  if (f.hostile) return kHostileSlot;
  for (const auto& shape : ProcessFaults())
    if (f.kind == shape.kind) return shape.slot;
  ADD_FAILURE() << "no such process fault: " << f.kind;
  return Seconds(0);
}

// Includes the pick, so two schedules that differ just in their target draws compare as different.
// The planned lengths are not part of the text.
std::string Text(const Schedule& s) {
  std::string out;
  for (const auto& f : s.faults) {
    out += std::to_string(f.at.count()) + " " + f.kind + " " + std::to_string(f.pick) + "\n";
  }
  for (const auto& k : s.left_out) out += "left out " + k + "\n";
  return out;
}

TEST(SoakSchedule, ASeedGivesTheSameScheduleWhateverTheOrderOfThePeers) {
  auto reversed = kHostile;
  std::reverse(reversed.begin(), reversed.end());
  const Schedule a = DrawSchedule(42, 30min, kHostile);
  EXPECT_EQ(Text(a), Text(DrawSchedule(42, 30min, reversed)));
  EXPECT_NE(Text(a), Text(DrawSchedule(43, 30min, kHostile)));
  EXPECT_EQ(a.seed, 42u);
}

// Each track keeps to the fault phase, one fault at a time, each slot whole; every hostile
// peer either runs once or is named as left out; a long run has every kind.
TEST(SoakSchedule, TracksKeepToTheFaultPhaseOneAtATime) {
  const struct {
    Seconds length;
    Seconds phase;           // warm-up and tail
    size_t min_process;      // process faults at least
    // Exact, because hostile slots are all 75 s. A 3-minute run has 180 - 2 * 45 = 90 s of faults,
    // room for one; 30 minutes leave 1440 s, room for 19, so all 14 fit.
    size_t hostile_minutes;  // hostile minutes that fit
  } cases[] = {
      {3min, 45s, 1, 1},
      {30min, 180s, 20, 14},
      {60min, 180s, 50, 14},
      {1min, 45s, 1, 1},  // raised to three minutes
  };
  for (const auto& c : cases) {
    for (uint64_t seed : {1u, 2u, 977u, 123456789u}) {
      SCOPED_TRACE(std::to_string(c.length.count()) + " s, seed " + std::to_string(seed));
      const Schedule s = DrawSchedule(seed, c.length, kHostile);
      EXPECT_EQ(s.warmup, c.phase);
      EXPECT_EQ(s.tail, c.phase);
      EXPECT_GE(s.length, 180s);
      // A track's first lookup creates a zero entry, so its first fault is bounded by the warm-up
      // check alone.
      std::map<bool, Seconds> free;  // by track: where the track is free again
      std::set<std::string> hostile;
      std::set<std::string> kinds;
      size_t process = 0;
      for (const auto& f : s.faults) {
        EXPECT_GE(f.at, s.warmup) << f.kind;
        EXPECT_LE(f.at + SlotOf(f), s.fault_end()) << f.kind;
        EXPECT_GE(f.at, free[f.hostile]) << f.kind << " overlaps the fault before on its track";
        free[f.hostile] = f.at + SlotOf(f);
        if (f.hostile) {
          EXPECT_TRUE(hostile.insert(f.kind).second) << f.kind << " twice";
          EXPECT_EQ(f.length, kHostileMinute);
        } else {
          process++;
          kinds.insert(f.kind);
        }
      }
      // Goes into the same set as the peers that ran, so a peer both run and left out fails here.
      // The size check below then catches one that is in neither list.
      for (const auto& k : s.left_out) EXPECT_TRUE(hostile.insert(k).second) << k;
      EXPECT_EQ(hostile.size(), kHostile.size());
      EXPECT_EQ(s.faults.size() - process, c.hostile_minutes);
      EXPECT_GE(process, c.min_process);
      if (c.length >= 30min) {
        EXPECT_EQ(kinds.size(), ProcessFaults().size()) << "a long run has every process fault";
      }
      // The strict comparison lets faults on different tracks start at the same second.
      EXPECT_TRUE(std::is_sorted(s.faults.begin(), s.faults.end(),
                                 [](const Fault& x, const Fault& y) { return x.at < y.at; }));
    }
  }
}

}  // namespace
}  // namespace corvex::soak
