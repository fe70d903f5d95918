#include "tests/soak/levels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace corvex::soak {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int64_t kS = 1000;

// One sample a second of a program from second `from` to second `to`, with its figures at
// each second.
void Samples(Series& s, const std::string& name, pid_t pid, int from, int to,
             const std::function<Level(int)>& at) {
  for (int t = from; t <= to; t++) {
    const Level l = at(t);
    s[name].push_back(
        {t * kS,
         pid,
         {.threads = l.threads, .resident_bytes = l.resident_bytes, .descriptors = l.descriptors}});
  }
}

std::string All(const std::vector<Finding>& findings) {
  std::string out;
  for (const auto& f : findings) out += f.check + ": " + f.text + "\n";
  return out;
}

// Six minutes: the level after warm-up is read over [25 s, 45 s], the end over the last 20 s.
constexpr Span kBaseline{25 * kS, 45 * kS};
constexpr Span kEnd{340 * kS, 360 * kS};

// A flarn program as the soak sees one: some 140 threads and 36 descriptors, a connection
// coming and going now and then, memory filling its caches over the first minutes.
Level Honest(int t) {
  return {.threads = 140u + (t % 37 == 0 ? 2u : 0u) - (t % 53 == 0 ? 1u : 0u),
          .resident_bytes = (25ull << 20) + static_cast<uint64_t>(std::min(t, 200)) * (40ull << 10),
          .descriptors = 36u + (t % 41 == 0 ? 2u : 0u)};
}

TEST(SoakLevels, ALeakOfADescriptorAndAThreadAMinuteIsNamedAndAnHonestProgramIsNot) {
  Series s;
  Samples(s, "viewer0", 100, 0, 360, Honest);
  // Restarted at 200 s: the new process settles where the old one stood.
  Samples(s, "viewer1", 101, 0, 199, Honest);
  Samples(s, "viewer1", 201, 205, 360, Honest);
  // The stand-in, started 70 s before the schedule: one descriptor and one thread more
  // each minute of its own.
  Samples(s, "viewer7", 107, 0, 360, [](int t) {
    const uint64_t kept = static_cast<uint64_t>((t + 70) / 60);
    return Level{.threads = 1 + kept, .resident_bytes = 3ull << 20, .descriptors = 3 + kept};
  });

  const auto findings = CheckGrowth(s, kBaseline, kEnd);
  const std::string all = All(findings);
  EXPECT_THAT(all, HasSubstr("viewer7: threads 2 after warm-up, 8 at the end")) << all;
  EXPECT_THAT(all, HasSubstr("viewer7: descriptors 4 after warm-up, 10 at the end")) << all;
  EXPECT_THAT(all, Not(HasSubstr("viewer7: resident memory"))) << all;
  EXPECT_THAT(all, Not(HasSubstr("viewer0"))) << all;
  EXPECT_THAT(all, Not(HasSubstr("viewer1"))) << all;
  for (const auto& f : findings) EXPECT_EQ(f.program, "viewer7");

  // A fresh process that settles higher than the one it replaced grew too.
  Series restarted;
  Samples(restarted, "viewer2", 102, 0, 199, Honest);
  Samples(restarted, "viewer2", 202, 205, 360, [](int t) {
    Level l = Honest(t);
    l.descriptors += 10;  // three peer connections more
    return l;
  });
  EXPECT_THAT(
      All(CheckGrowth(restarted, kBaseline, kEnd)),
      HasSubstr("viewer2: descriptors 36 after warm-up, 46 at the end (at most 43 allowed)"));
}

TEST(SoakLevels, AProgramWithoutSamplesAtTheEndIsNamed) {
  Series s;
  Samples(s, "chain-a", 10, 0, 200, Honest);  // ended at 200 s, never back
  const auto findings = CheckGrowth(s, kBaseline, kEnd);
  ASSERT_EQ(findings.size(), 1u) << All(findings);
  EXPECT_EQ(findings[0].text, "chain-a: no samples at the end of the run");
}

TEST(SoakLevels, AHostileMinuteIsBoundedFromItsStartToTheEndOfItsSettling) {
  const HostileWindow w{"chain/address-requests", {100 * kS, 160 * kS}};
  const struct {
    const char* name;
    int from, to;        // the seconds the program stands raised
    uint64_t threads;    // by this many threads
    uint64_t resident;   // and this much memory
    const char* expect;  // in the findings, or "" for none
  } cases[] = {
      {"a flood within the bound", 110, 150, 48, 200ull << 20, ""},
      {"threads past the bound", 110, 120, 60, 0,
       "chain-a: threads 140 after warm-up, 200 at the peak during chain/address-requests "
       "(at most 189 allowed)"},
      {"memory past the bound in the settling", 165, 168, 0, 300ull << 20,
       "chain-a: resident memory"},
      {"a rise after the settling", 175, 190, 100, 1ull << 30, ""},
      {"a rise before the minute", 60, 90, 100, 1ull << 30, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Series s;
    Samples(s, "chain-a", 10, 0, 360, [&](int t) {
      Level l = Honest(t);
      l.threads = 140;
      if (t >= c.from && t <= c.to) {
        l.threads += c.threads;
        l.resident_bytes += c.resident;
      }
      return l;
    });
    const std::string all = All(CheckHostile(s, kBaseline, {w}));
    if (*c.expect) {
      EXPECT_THAT(all, HasSubstr(c.expect));
    } else {
      EXPECT_EQ(all, "");
    }
  }
}

}  // namespace
}  // namespace corvex::soak
