/*
 * Checks the metric types, the registry and the on/off switch. Most tests build the Standard
 * classes directly, so they work whether or not metrics are on and can call Tick by hand instead
 * of waiting. The switch cannot be turned back off, so the behaviour with metrics off is tested by
 * running this same binary again as a child process. The last test turns metrics on and waits for
 * a real arbiter tick, which takes about five seconds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chain/log/logger.h"
#include "chain/metrics/counter.h"
#include "chain/metrics/enabled.h"
#include "chain/metrics/ewma.h"
#include "chain/metrics/meter.h"
#include "chain/metrics/registry.h"
#include "chain/metrics/resetting_timer.h"
#include "platform/testkit/testkit.h"

namespace corvex::metrics {
namespace {

using namespace std::chrono_literals;

// Runs f and returns the message of the std::logic_error it throws, so a test can compare the
// exact text. An exception of another type passes through and fails the test.
template <class F>
std::string LogicErrorOf(F f) {
  try {
    f();
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "no error";
}

// Recomputes the average in events per second from the formula and compares it with the class,
// which works in nanoseconds.
TEST(EWMA, TicksAgainstAnIndependentRecurrence) {
  const double minutes[] = {1, 5, 15};
  // Events added before each tick.
  const std::vector<int64_t> updates = {300, 0, 0, 1000, 5, 0, 0, 0, 250, 0};
  for (double n : minutes) {
    SCOPED_TRACE(n);
    const double alpha = 1 - std::exp(-5.0 / (60.0 * n));
    StandardEWMA e(AlphaForMinutes(n));
    EXPECT_EQ(e.Rate(), 0);
    double want = 0;
    for (size_t i = 0; i < updates.size(); i++) {
      e.Update(updates[i]);
      e.Tick();
      double instant = updates[i] / 5.0;  // events per second over the 5 s tick
      // The first tick sets the average outright: 300 events give 60. Blending from zero would
      // give about 4.8 for the one-minute average.
      want = i == 0 ? instant : want + alpha * (instant - want);
      // The tolerance is relative for rates above 1 and absolute below, so a small rate does not
      // demand more digits than a double holds.
      EXPECT_NEAR(e.Rate(), want, 1e-9 * std::max(1.0, want)) << "tick " << i;
    }
  }
  // The rounded figures operators see after Update(300), a tick and an idle tick.
  const struct {
    double minutes;
    double alpha;
    // The idle tick leaves 60 * (1 - alpha); for one minute that is 60 * 0.9200444, or 55.20.
    double second_tick;
  } gold[] = {{1, 0.0799556, 55.20}, {5, 0.0165285, 59.01}, {15, 0.0055402, 59.67}};
  for (const auto& g : gold) {
    EXPECT_NEAR(AlphaForMinutes(g.minutes), g.alpha, 1e-7);
    StandardEWMA e(AlphaForMinutes(g.minutes));
    e.Update(300);
    e.Tick();
    EXPECT_DOUBLE_EQ(e.Rate(), 60);
    e.Tick();
    EXPECT_NEAR(e.Rate(), g.second_tick, 0.005);
  }
  // The snapshot outlives the temporary average it came from, as it holds its own copy of the
  // rate.
  auto snap = StandardEWMA(0.5).Snapshot();
  EXPECT_EQ(LogicErrorOf([&] { snap->Tick(); }), "Tick called on an EWMASnapshot");
  EXPECT_EQ(LogicErrorOf([&] { snap->Update(1); }), "Update called on an EWMASnapshot");
}

TEST(Counter, CountsAtomicallyAndSnapshotsFreeze) {
  StandardCounter c;
  std::vector<std::jthread> threads;
  // Four threads each make 10000 rounds of +3 and -1, so the total must be 4 * 10000 * 2 = 80000;
  // a lost update would change it.
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; i++) {
        c.Inc(3);
        c.Dec(1);
      }
    });
  }
  // Destroying the jthreads joins them, so the count below is final.
  threads.clear();
  EXPECT_EQ(c.Count(), 80000);
  auto snap = c.Snapshot();
  c.Inc(5);
  EXPECT_EQ(snap->Count(), 80000);
  EXPECT_EQ(snap->Snapshot()->Count(), 80000);
  EXPECT_EQ(LogicErrorOf([&] { snap->Inc(1); }), "Inc called on a CounterSnapshot");
  EXPECT_EQ(LogicErrorOf([&] { snap->Dec(1); }), "Dec called on a CounterSnapshot");
  EXPECT_EQ(LogicErrorOf([&] { snap->Clear(); }), "Clear called on a CounterSnapshot");
  EXPECT_EQ(snap->Count(), 80000);
  c.Clear();
  EXPECT_EQ(c.Count(), 0);
}

TEST(Meter, MarkSnapshotTickAndStop) {
  // Built directly rather than through NewMeter, so the arbiter does not know it and no background
  // tick can disturb the figures.
  auto m = std::make_shared<StandardMeter>();
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(20ms);
  m->Mark(300);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(m->Count(), 300);
  EXPECT_EQ(m->Rate1(), 0);  // averages move only at a tick
  // The meter's clock starts slightly before start does, so the true mean can fall a little under
  // 300 / elapsed; the extra half second allows for that gap.
  EXPECT_GT(m->RateMean(), 300 / (elapsed + 0.5));
  // At least 20 ms passed before Mark, which caps the mean at 300 / 0.020 = 15000 per second.
  EXPECT_LE(m->RateMean(), 300 / 0.020);
  auto before = m->Snapshot();
  m->Tick();
  EXPECT_DOUBLE_EQ(m->Rate1(), 60);
  EXPECT_DOUBLE_EQ(m->Rate5(), 60);
  EXPECT_DOUBLE_EQ(m->Rate15(), 60);
  m->Mark(10);
  EXPECT_EQ(before->Count(), 300);  // the snapshot keeps its values
  EXPECT_EQ(before->Rate1(), 0);
  EXPECT_EQ(LogicErrorOf([&] { before->Mark(1); }), "Mark called on a MeterSnapshot");
  m->Stop();
  m->Mark(1000);
  // 300 + 10; the 1000 marked after Stop are dropped.
  EXPECT_EQ(m->Count(), 310);
  m->Stop();  // a second Stop does nothing
}

TEST(ResettingTimer, PercentilesMeanAndReset) {
  StandardResettingTimer t;
  for (int v : {5, 1, 3}) t.Update(Nanos(v));
  // Values keeps the order of arrival; nothing is sorted in the live timer.
  EXPECT_EQ(t.Values(), (std::vector<Nanos>{Nanos(5), Nanos(1), Nanos(3)}));
  EXPECT_EQ(LogicErrorOf([&] { t.Percentiles({50}); }),
            "Percentiles called on a StandardResettingTimer");
  EXPECT_EQ(LogicErrorOf([&] { t.Mean(); }), "Mean called on a StandardResettingTimer");
  auto s = t.Snapshot();
  EXPECT_EQ(s->Mean(), 3);
  // Percentiles here run from 0 to 100, unlike the fractions the registry passes to histograms.
  // Over the values 1, 3 and 5, asking for 34 still gives 1 and 67 gives 3, while a negative p is
  // accepted too: -50 gives 5 and -90 gives 1.
  const struct {
    double p;
    int64_t want;
  } cases[] = {{50, 3},
               {100, 5},
               {0, 1},
               {99, 5},
               {34, 1},
               {67, 3},
               {-50, 5},
               {-90, 1},
               // Positions past either end are clamped.
               {-1, 5},
               {-10, 5},
               {150, 5},
               {-150, 1},
               {-300, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(s->Percentiles({c.p}), std::vector<Nanos>{Nanos(c.want)}) << c.p;
  }
  EXPECT_EQ(LogicErrorOf([&] { s->Update(1ns); }), "Update called on a ResettingTimerSnapshot");
  EXPECT_EQ(LogicErrorOf([&] { s->Time([] {}); }), "Time called on a ResettingTimerSnapshot");
  EXPECT_EQ(LogicErrorOf([&] { s->UpdateSince(sync::Clock::now()); }),
            "UpdateSince called on a ResettingTimerSnapshot");

  auto empty = t.Snapshot();  // the first snapshot took every value
  EXPECT_TRUE(t.Values().empty());
  EXPECT_EQ(empty->Mean(), 0);
  // With no values there is still one result, zero, for each percentile asked.
  EXPECT_EQ(empty->Percentiles({50, 99}), (std::vector<Nanos>{Nanos(0), Nanos(0)}));

  t.Update(Nanos(42));
  auto one = t.Snapshot();
  // A single value answers for every position, including the ends and a negative one.
  EXPECT_EQ(one->Percentiles({0, 50, 100, -1}), std::vector<Nanos>(4, Nanos(42)));

  bool ran = false;
  t.Time([&] {
    std::this_thread::sleep_for(2ms);
    ran = true;
  });
  ASSERT_TRUE(ran);
  // The snapshot above took the 42, so the one value left is the timed call.
  ASSERT_EQ(t.Values().size(), 1u);
  EXPECT_GE(t.Values()[0], 2ms);
}

// The writer adds 0, 1, 2 and so on while this thread keeps copying. Each copy must be an unbroken
// run from 0 and no shorter than the one before, which a copy made during a reallocation would not
// be.
TEST(ResettingTimer, ValuesIsACopyTakenUnderTheLock) {
  StandardResettingTimer t;
  // Declared after t, so it is destroyed and joined first and never writes to a timer that is
  // gone, even when an assertion returns early.
  std::jthread writer([&] {
    for (int i = 0; i < 20000; i++) t.Update(Nanos(i));
  });
  size_t last = 0;
  while (last < 20000) {
    auto v = t.Values();
    ASSERT_GE(v.size(), last);
    for (size_t i = 0; i < v.size(); i++) ASSERT_EQ(v[i].count(), static_cast<int64_t>(i));
    last = v.size();
  }
}

// Healthy on the first Check and failing from the second on, so the result shows how many times
// the registry ran it.
class FakeHealth : public Healthcheck {
 public:
  void Check() override {
    checks++;
    if (checks > 1) err_ = corvex::Error("disk full");
  }
  corvex::Error Error() const override { return err_; }
  void Healthy() override { err_ = {}; }
  void Unhealthy(corvex::Error e) override { err_ = e; }
  int checks = 0;

 private:
  corvex::Error err_;
};

class FakeGauge : public Gauge {
 public:
  std::shared_ptr<Gauge> Snapshot() const override { return nullptr; }
  void Update(int64_t v) override { v_ = v; }
  int64_t Value() const override { return v_; }

 private:
  int64_t v_ = 0;
};

TEST(Registry, RegisterDuplicatesGetOrRegisterAndJson) {
  Registry r;
  auto c = std::make_shared<StandardCounter>();
  c->Inc(7);
  ASSERT_TRUE(r.Register("trie/resolved", c));
  auto second = std::make_shared<StandardCounter>();
  auto dup = r.Register("trie/resolved", second);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate metric: trie/resolved");
  EXPECT_TRUE(dup.error().Is(kErrDuplicateMetric));
  EXPECT_EQ(std::get<std::shared_ptr<Counter>>(*r.Get("trie/resolved")), c);

  // A null metric counts as success but is not stored, so the name stays free.
  EXPECT_TRUE(r.Register("absent", std::shared_ptr<Counter>()));  // no value: ignored
  EXPECT_FALSE(r.Get("absent"));

  int made = 0;
  auto make = [&]() -> Metric {
    made++;
    return std::make_shared<StandardResettingTimer>();
  };
  r.GetOrRegister("db/commit", std::function<Metric()>(make));
  r.GetOrRegister("db/commit", std::function<Metric()>(make));
  // The second call finds the name taken and does not run the maker.
  EXPECT_EQ(made, 1);
  // The name is taken, so the counter registered first comes back and second is not stored.
  Metric got = r.GetOrRegister("trie/resolved", Metric(second));
  EXPECT_EQ(std::get<std::shared_ptr<Counter>>(got), c);

  auto m = std::make_shared<StandardMeter>();
  m->Mark(300);
  m->Tick();
  r.Register("db/disk/read", std::shared_ptr<Meter>(m));
  auto health = std::make_shared<FakeHealth>();
  r.Register("health", std::shared_ptr<Healthcheck>(health));
  auto gauge = std::make_shared<FakeGauge>();
  gauge->Update(-4);
  r.Register("gauge", std::shared_ptr<Gauge>(gauge));

  nlohmann::json all = r.GetAll();
  EXPECT_EQ(all["trie/resolved"], nlohmann::json({{"count", 7}}));
  EXPECT_EQ(all["db/commit"], nlohmann::json::object());
  EXPECT_EQ(all["gauge"], nlohmann::json({{"value", -4}}));
  EXPECT_EQ(all["health"], nlohmann::json({{"error", nullptr}}));  // first check passes
  const auto& meter = all["db/disk/read"];
  EXPECT_EQ(meter["count"], 300);
  EXPECT_DOUBLE_EQ(meter["1m.rate"].get<double>(), 60);
  EXPECT_DOUBLE_EQ(meter["5m.rate"].get<double>(), 60);
  EXPECT_DOUBLE_EQ(meter["15m.rate"].get<double>(), 60);
  EXPECT_GT(meter["mean.rate"].get<double>(), 0);
  EXPECT_EQ(meter.size(), 5u);
  // Five names: the counter, the resetting timer, the meter, the health check and the gauge;
  // "absent" was never stored.
  EXPECT_EQ(all.size(), 5u);

  // Marshalling collects the values afresh, which runs the health check a second time and brings
  // out its failure.
  nlohmann::json again = nlohmann::json::parse(r.MarshalJSON());
  EXPECT_EQ(again["health"], nlohmann::json({{"error", "disk full"}}));
  EXPECT_EQ(again["trie/resolved"], all["trie/resolved"]);

  r.RunHealthchecks();
  // One check from GetAll, one from MarshalJSON and one from RunHealthchecks.
  EXPECT_EQ(health->checks, 3);

  r.Unregister("db/disk/read");  // stops the meter
  m->Mark(5);
  // Still 300: unregistering stopped the meter, so the 5 were ignored.
  EXPECT_EQ(m->Count(), 300);
  EXPECT_FALSE(r.Get("db/disk/read"));
  r.UnregisterAll();
  EXPECT_EQ(r.GetAll(), nlohmann::json::object());
}

// Runs in a fresh child process, where no argument turned metrics on.
TEST(MetricsOffChild, ConstructorsGiveDoNothingVariants) {
  if (std::getenv("CORVEX_METRICS_OFF_CHILD") == nullptr) GTEST_SKIP() << "child only";
  ASSERT_FALSE(Enabled());
  auto m = NewMeter();
  EXPECT_NE(dynamic_cast<NilMeter*>(m.get()), nullptr);
  EXPECT_FALSE(ArbiterStarted());
  m->Mark(10);
  EXPECT_EQ(m->Count(), 0);
  EXPECT_NE(dynamic_cast<NilCounter*>(NewCounter().get()), nullptr);
  EXPECT_NE(dynamic_cast<NilEWMA*>(NewEWMA1().get()), nullptr);
  auto t = NewResettingTimer();
  EXPECT_NE(dynamic_cast<NilResettingTimer*>(t.get()), nullptr);
  bool ran = false;
  // The do-nothing timer must still run the function it is given, or turning metrics off would
  // skip the caller's work.
  t->Time([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(t->Values().empty());
  EXPECT_EQ(t->Snapshot()->Mean(), 0);
  Registry r;
  NewRegisteredCounter("c", &r)->Inc(5);
  NewRegisteredMeter("m", &r);
  NewRegisteredResettingTimer("t", &r);
  // Do-nothing metrics are registered as well, so reports keep the same names and keys with zero
  // values.
  EXPECT_EQ(r.GetAll(), nlohmann::json::parse(R"({"c": {"count": 0}, "t": {},
      "m": {"count": 0, "1m.rate": 0.0, "5m.rate": 0.0, "15m.rate": 0.0, "mean.rate": 0.0}})"));
  EXPECT_FALSE(ArbiterStarted());
}

TEST(MetricsOff, FreshProcessWithoutTheArgument) {
  if (std::getenv("CORVEX_METRICS_OFF_CHILD") != nullptr) GTEST_SKIP() << "parent only";
  setenv("CORVEX_METRICS_OFF_CHILD", "1", 1);
  // /proc/self/exe is this test binary itself; the filter limits the child to the one test that
  // needs a fresh process.
  auto res = corvex::testkit::Run(
      {"/proc/self/exe", "--gtest_filter=MetricsOffChild.*", "--gtest_color=no"}, "", true);
  unsetenv("CORVEX_METRICS_OFF_CHILD");
  EXPECT_EQ(res.exit_code, 0) << res.output;
  // The exit code alone is not enough: a filter that matched nothing, or a skipped test, would
  // also exit with 0.
  EXPECT_NE(res.output.find("[  PASSED  ] 1 test."), std::string::npos) << res.output;
}

TEST(MetricsOn, ArgumentsEnableAndTheArbiterTicksEveryFiveSeconds) {
  auto out = std::make_shared<log::StringOutput>();
  auto std_logger = log::StandardLogger();
  std_logger->SetOutput(out);
  // Two of these match, "metrics" and "--dashboard". "--metrics=true" and "xmetrics" are not
  // exact, and "---" is empty once its dashes are stripped.
  const char* argv[] = {"/usr/bin/node", "metrics",  "--metrics=true",
                        "--dashboard",   "xmetrics", "---"};
  InitFromArgs(6, argv);
  // Restored before the first assertion, so that an early return cannot leave the logger writing
  // to the captured output.
  std_logger->SetOutput(log::Stderr());
  ASSERT_TRUE(Enabled());
  std::string lines = out->Contents();
  size_t count = 0;
  for (size_t at = lines.find("Enabling metrics collection"); at != std::string::npos;
       at = lines.find("Enabling metrics collection", at + 1)) {
    count++;
  }
  EXPECT_EQ(count, 2u) << lines;
  EXPECT_NE(lines.find("level=info"), std::string::npos) << lines;

  auto ticked = NewMeter();
  ASSERT_NE(dynamic_cast<StandardMeter*>(ticked.get()), nullptr);
  EXPECT_TRUE(ArbiterStarted());
  auto stopped = NewRegisteredMeter("stopped", nullptr);
  ticked->Mark(300);
  stopped->Mark(300);
  stopped->Stop();
  auto start = std::chrono::steady_clock::now();
  // Ends at the first tick that reaches the meter; the 8 s limit keeps a dead arbiter from hanging
  // the test.
  while (ticked->Rate1() == 0 && std::chrono::steady_clock::now() - start < 8s) {
    std::this_thread::sleep_for(20ms);
  }
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_DOUBLE_EQ(ticked->Rate1(), 60);  // 300 events over one 5 s tick
  EXPECT_LT(waited, 6s);
  EXPECT_EQ(stopped->Rate1(), 0);  // taken off the arbiter
  EXPECT_EQ(stopped->Count(), 300);
  ticked->Stop();
  // The "stopped" meter went into the default registry, which is shared by the whole process, so
  // it is cleared here.
  DefaultRegistry().UnregisterAll();
}

}  // namespace
}  // namespace corvex::metrics
