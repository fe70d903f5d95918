// The metrics reporter: sessions and delays from the events of a real event bus on a clock
// the test steps (decoded from the reports it builds), and the report task against a fake
// collector on 127.0.0.1 whose bytes protoc decodes with the schema in
// relay/metrics/proto/testdata.
#include "relay/metrics/client/metrics.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/testkit/testkit.h"
#include "relay/common/config_defaults.h"
#include "relay/common/log_test_util.h"
#include "relay/metrics/client/collector_test_util.h"

namespace corvex::relay::metrics::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// A clock that moves only when told; both readings move together.
struct StepClock {
  // The two readings start at unrelated values, so a duration that mixed the clocks would come out
  // plainly wrong.
  Instant now{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)),
              std::chrono::steady_clock::time_point(std::chrono::hours(1000)), true};
  void Advance(std::chrono::nanoseconds d) {
    // The system clock's tick may be coarser than a nanosecond, hence the cast; mono takes d
    // whole, which the cases in single nanoseconds depend on.
    now.wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    now.mono += d;
  }
};

// A reporter on a private bus, a stepped clock and a captured log. Tests trigger events, then read
// the result through Report(), which goes through the real encoding.
struct Rig {
  explicit Rig(bool start_loop = false) {
    common::InitDefaultConfig(cfg);
    (void)common::Logger("Metrics");
    // The delay line that one test looks for is logged at debug level. The level is set by logger
    // name and outlasts this object, so the destructor puts it back to info.
    common::SetLoggerLevel("Metrics", common::Level::kDebug);
    Options o;
    o.config = &cfg;
    o.bus = &bus;
    // Reads the clock through this, so each call sees the latest Advance; the rig must therefore
    // stay where it was built.
    o.now = [this] { return clock.now; };
    // Constructed directly rather than through NewMetrics, so Service() is left untouched and no
    // report task starts unless asked for.
    m = std::make_unique<Metrics>("QmNet", "0xstream", nullptr, o);
    m->reigsterEventHandlers(bus);
    if (start_loop) m->start();
  }
  ~Rig() { common::SetLoggerLevel("Metrics", common::Level::kInfo); }

  proto::MetricsReport Report() {
    auto bytes = m->generateReport();
    // ASSERT_TRUE cannot be used in a function that returns a value, so a missing report is
    // recorded as a failure and an empty message is returned.
    EXPECT_TRUE(bytes) << "step: a report is produced";
    proto::MetricsReport r;
    if (bytes) {
      EXPECT_TRUE(r.Unmarshal(*bytes));
    }
    return r;
  }
  void Segment(const std::string& id, int64_t duration_ms, uint64_t size = 1000) {
    auto p = std::make_shared<event::EventDownloadNewSegmentPayload>();
    p->StreamID = id;
    p->Size = size;
    p->Duration = duration_ms;
    bus.Trigger<event::EventDownloadNewSegment>(p);
  }
  void Slice(const std::string& id, uint64_t size) {
    auto p = std::make_shared<event::EventDownloadNewSlicePayload>();
    p->StreamID = id;
    p->Size = size;
    bus.Trigger<event::EventDownloadNewSlice>(p);
  }
  // Counts messages that contain the text, not exact matches, so a test can leave out the variable
  // end of a line.
  size_t Logged(const std::string& part) {
    size_t n = 0;
    for (const auto& msg : log.Messages()) n += msg.find(part) != std::string::npos;
    return n;
  }

  // The order matters: members are destroyed in reverse, so m goes first, while the config, bus
  // and clock it refers to still exist, and the log capture goes last.
  common::testutil::CapturedLog log;
  config::Reader cfg;
  event::EventBus bus;
  StepClock clock;
  std::unique_ptr<Metrics> m;
};

TEST(Metrics, HandlersAreSevenInOrder) {
  Rig rig;
  // A count of exactly one also catches a handler registered twice, which would double the
  // counters.
  for (event::Event e : {0, 1, 2, 4, 5, 6, 7}) EXPECT_EQ(rig.bus.HandlerCount(e), 1u) << e;
  EXPECT_EQ(rig.bus.HandlerCount(event::EventPublishInfoUpdate), 0u);
}

TEST(Metrics, NothingToReportBeforeAnySession) {
  Rig rig;
  EXPECT_FALSE(rig.m->generateReport());
  // Warnings alone make no session.
  rig.bus.Trigger<event::EventPublishEnd>({});
  rig.Slice("0xa", 5);
  EXPECT_FALSE(rig.m->generateReport());
}

TEST(Metrics, PublishSessions) {
  Rig rig;
  const int64_t t0 = 1700000000;
  // Sent before any start: it is warned about and leaves no trace in the two sessions checked
  // below.
  rig.bus.Trigger<event::EventPublishNewSegment>(10);
  EXPECT_EQ(rig.Logged("PublishSegment() called but there is no active publish session"), 1u);

  rig.bus.Trigger<event::EventPublishStart>(nullptr);
  rig.bus.Trigger<event::EventPublishNewSegment>(100);
  rig.bus.Trigger<event::EventPublishNewSegment>(50);
  // Only the clock separates the two starts, so the first session must end, and the second begin,
  // at t0 + 10.
  rig.clock.Advance(10s);
  // A second start ends the first.
  rig.bus.Trigger<event::EventPublishStart>(nullptr);
  EXPECT_EQ(rig.Logged("Must end previous publish session before starting new one"), 1u);
  rig.bus.Trigger<event::EventPublishNewSegment>(7);

  auto r = rig.Report();
  EXPECT_EQ(r.GetInfo().report_id, rig.m->reportID());
  EXPECT_EQ(r.GetInfo().process_started_at, t0);
  EXPECT_EQ(r.GetInfo().report_generated_at, t0 + 10);
  EXPECT_EQ(r.GetInfo().network_id, "QmNet");
  EXPECT_EQ(r.GetInfo().stream_id, "0xstream");
  EXPECT_TRUE(r.download_stats.has_value()) << "an empty list is still sent";
  const auto& s = r.GetPublishStats().sessions;
  ASSERT_EQ(s.size(), 2u);
  // The running one first, with the zero time as its end.
  EXPECT_EQ(s[0].ended_at, kZeroTimeUnix);
  EXPECT_EQ(s[0].started_at, t0 + 10);
  EXPECT_EQ(s[0].segments_count, 1u);
  EXPECT_EQ(s[1].started_at, t0);
  EXPECT_EQ(s[1].ended_at, t0 + 10);
  EXPECT_EQ(s[1].segments_count, 2u);
  // 100 + 50; the 7 sent after the second start belongs to the running session.
  EXPECT_EQ(s[1].segments_total_bytes, 150u);
  EXPECT_NE(s[0].session_id, s[1].session_id);

  rig.bus.Trigger<event::EventPublishEnd>({});
  // The first end closes the running session and the second finds none, so just one warning is
  // expected.
  rig.bus.Trigger<event::EventPublishEnd>({});
  EXPECT_EQ(rig.Logged("EndPublishSession() called but there is no active publish session"), 1u);
  auto again = rig.Report();
  ASSERT_EQ(again.GetPublishStats().sessions.size(), 2u);
  // Completed sessions in the order they ended, with the same IDs in every report.
  EXPECT_EQ(again.GetPublishStats().sessions[0].session_id, s[1].session_id);
  // The session that was running and listed first has now ended last, so it moves behind the one
  // completed before it.
  EXPECT_EQ(again.GetPublishStats().sessions[1].session_id, s[0].session_id);
  EXPECT_EQ(again.GetInfo().report_id, r.GetInfo().report_id);
}

// Each case joins one stream, plays its steps and compares the decoded delays. In the case of 2 s
// segments 2.5 s apart, the first arrives 1 s after the join and the other two are each 2500 -
// 2000 = 500 ms late: maximum 500, sum 1000, two in the lowest bucket.
TEST(Metrics, SegmentDelays) {
  struct Step {
    std::chrono::nanoseconds after;  // since the previous segment (or the join)
    // Enters only the delay of the step after it, so the value in a case's last step does not
    // affect the result.
    int64_t duration_ms;             // of the segment that arrives
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // In milliseconds, as reported.
    int64_t first, max, accumulated;
    uint32_t b0, b1, b5;
  };
  // The exact cases pin the bucket edges: 3 s - 2 s = 1 s belongs to the middle bucket and 5 s - 0
  // to the last. The nanosecond cases pin the rounding: 998.5 ms - 1000 ms = -1.5 ms must report
  // -1, where rounding down would give -2.
  const Case cases[] = {
      {"first segment after 2.4 s: no bucket", {{2400ms, 2000}}, 2400, 0, 0, 0, 0, 0},
      {"2 s segments 2.5 s apart",
       {{1s, 2000}, {2500ms, 2000}, {2500ms, 2000}},
       1000,
       500,
       1000,
       2,
       0,
       0},
      {"3 s after a 2 s segment", {{1s, 2000}, {3s, 2000}}, 1000, 1000, 1000, 0, 1, 0},
      {"7 s after a 2 s segment", {{1s, 2000}, {7s, 2000}}, 1000, 5000, 5000, 0, 0, 1},
      {"exactly 1 s late", {{1s, 2000}, {3s, 0}}, 1000, 1000, 1000, 0, 1, 0},
      {"exactly 5 s late", {{1s, 0}, {5s, 0}}, 1000, 5000, 5000, 0, 0, 1},
      {"300 ms early: negative sum, max stays 0",
       {{1s, 2000}, {1700ms, 2000}},
       1000,
       0,
       -300,
       1,
       0,
       0},
      {"max of 1,999,999 ns reports 1", {{1s, 0}, {1999999ns, 0}}, 1000, 1, 1, 1, 0, 0},
      {"sum of -1,500,000 ns reports -1", {{1s, 1000}, {998500us, 0}}, 1000, 0, -1, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case, so neither sessions nor clock time carry over.
    Rig rig;
    rig.bus.Trigger<event::EventDownloadStart>(std::string("0xa"));
    for (const auto& st : c.steps) {
      // The clock moves before the event, which makes each step's time the gap that leads up to
      // its segment.
      rig.clock.Advance(st.after);
      rig.Segment("0xa", st.duration_ms);
    }
    auto r = rig.Report();
    ASSERT_EQ(r.GetDownloadStats().sessions.size(), 1u);
    const auto& d = r.GetDownloadStats().sessions[0];
    EXPECT_EQ(d.first_segment_delay, c.first);
    EXPECT_EQ(d.max_segment_delay, c.max);
    EXPECT_EQ(d.accumulated_delay, c.accumulated);
    EXPECT_EQ(d.segment_delay_0, c.b0);
    EXPECT_EQ(d.segment_delay_1, c.b1);
    EXPECT_EQ(d.segment_delay_5, c.b5);
    EXPECT_EQ(d.segments_count, c.steps.size());
    // The first segment falls in no bucket, so n segments must give n - 1 bucketed delays.
    EXPECT_EQ(d.segment_delay_0 + d.segment_delay_1 + d.segment_delay_5, c.steps.size() - 1);
  }
}

// Timeline: stream a starts at 0 s and gets segments at 1 s and 3.5 s. It is then started again,
// and b starts and ends, all at 3.5 s. Events for b after its end must be logged without changing
// its record.
TEST(Metrics, DownloadSessionsAndOutOfOrderEvents) {
  Rig rig;
  const std::string a = "0xa", b = "0xb";
  rig.bus.Trigger<event::EventDownloadStart>(a);
  rig.Slice(a, 300);
  rig.Slice(a, 200);
  rig.clock.Advance(1s);
  rig.Segment(a, 2000, 500);
  rig.clock.Advance(2500ms);
  rig.Segment(a, 2000, 400);
  // 3.5 - 1 - 2 = 0.5 s late. The single match also shows that the first segment, which has no
  // such delay, writes no such line.
  EXPECT_EQ(rig.Logged("DownloadSegment: streamID=0xa, duration=2000ms, delay=500ms, "
                       "accumluatedDelay=500ms"),
            1u);
  // A second start for the same stream ends the first session.
  rig.bus.Trigger<event::EventDownloadStart>(a);
  EXPECT_EQ(rig.Logged("Must end previous download session before starting new one: 0xa"), 1u);
  rig.bus.Trigger<event::EventDownloadStart>(b);
  rig.bus.Trigger<event::EventDownloadEnd>(b);
  // After the end: a late slice is only warned about, and a whole segment outside a session
  // is logged at error level and dropped, never fatal.
  rig.Slice(b, 1);
  EXPECT_EQ(rig.Logged("DownloadSlice() called but there is no active download session"), 1u);
  rig.Segment(b, 2000);
  EXPECT_EQ(rig.Logged("DownloadSegment() called but there is no active download session: 0xb"),
            1u);
  rig.bus.Trigger<event::EventDownloadEnd>(b);
  EXPECT_EQ(rig.Logged("EndDownloadSession() called but there is no active download session"), 1u);

  auto r = rig.Report();
  const auto& s = r.GetDownloadStats().sessions;
  ASSERT_EQ(s.size(), 3u);
  // Active first (the second session of a), then the completed in the order they ended.
  EXPECT_EQ(s[0].stream_id, a);
  EXPECT_EQ(s[0].ended_at, kZeroTimeUnix);
  // The restarted session counts from zero and inherits nothing from the first session of the same
  // stream.
  EXPECT_EQ(s[0].segments_count, 0u);
  EXPECT_EQ(s[1].stream_id, a);
  EXPECT_EQ(s[1].segments_count, 2u);
  EXPECT_EQ(s[1].segments_total_bytes, 900u);
  EXPECT_EQ(s[1].slices_count, 2u);
  EXPECT_EQ(s[1].slices_total_bytes, 500u);
  // The session ended at 3.5 s, and reported times are rounded down to whole seconds.
  EXPECT_EQ(s[1].ended_at, 1700000000 + 3);
  EXPECT_EQ(s[2].stream_id, b);
  // The late segment and slice were dropped, not added to the completed session.
  EXPECT_EQ(s[2].segments_count, 0u);
  EXPECT_EQ(s[2].slices_count, 0u);
  // The list of publish sessions is present but empty, as no publish took place.
  EXPECT_TRUE(r.publish_stats.has_value());
  EXPECT_TRUE(r.GetPublishStats().sessions.empty());
}

// --- the report task against a collector ---------------------------------------------------

struct LoopRig {
  // The settings must be in place before NewMetrics, because the loop reads them as it starts.
  // remote_metrics is not set here, so these tests rely on the defaults having it on.
  explicit LoopRig(const std::string& server) {
    common::InitDefaultConfig(cfg);
    cfg.Set("remote_metrics_server", server);
    cfg.Set("remote_metrics_report_interval_secs", 1);
    Options o;
    o.config = &cfg;
    o.bus = &bus;
    m = NewMetrics("QmNet", "0xstream", nullptr, o);
  }
  // Service() and m both own the reporter. Both must let go here so that its destructor ends the
  // report task while the config, bus and log still exist.
  ~LoopRig() {
    SetService(nullptr);
    m.reset();
  }
  common::testutil::CapturedLog log;
  config::Reader cfg;
  event::EventBus bus;
  std::shared_ptr<Metrics> m;
};

TEST(MetricsReports, CollectorDecodesEveryReportWithProtoc) {
  if (!corvex::testkit::HaveProgram("protoc")) GTEST_SKIP() << "protoc not installed";
  testutil::Collector collector;
  LoopRig rig(collector.Addr());
  // No session yet: the ticks open no connection. Three intervals are given to show it.
  EXPECT_FALSE(collector.WaitFor(1, 3s)) << "step: no report without a session";

  rig.bus.Trigger<event::EventPublishStart>(nullptr);
  // 188 * 100 = 18800, the byte total looked for in the decoded text below.
  rig.bus.Trigger<event::EventPublishNewSegment>(188 * 100);
  rig.bus.Trigger<event::EventDownloadStart>(std::string("0xab"));
  // A tick may fall between the three events (one a second): the report to read is the
  // first that shows them all.
  std::string full;
  ASSERT_TRUE(corvex::testkit::Eventually(
      [&] {
        for (const auto& r : collector.Reports()) {
          auto text = testutil::ProtocDecode(r);
          if (text.find("segments_total_bytes: 18800") != std::string::npos &&
              text.find("stream_id: \"0xab\"") != std::string::npos) {
            // Keeps the text of the matching report, because later ones show the publish session
            // as ended.
            full = text;
            return true;
          }
        }
        return false;
      },
      60s))
      << "step: a report with the publish, its segment and the download";
  rig.bus.Trigger<event::EventPublishEnd>({});
  const size_t seen = collector.Reports().size();
  ASSERT_TRUE(collector.WaitFor(seen + 1, 60s)) << "step: a later report";

  auto reports = collector.Reports();
  auto first = testutil::ProtocDecode(reports.front());
  auto last = testutil::ProtocDecode(reports.back());
  std::smatch id;
  // Captures the whole field, name and quotes included, so the search in the last report cannot
  // match some other ID.
  ASSERT_TRUE(std::regex_search(first, id, std::regex("report_id: \"([0-9a-f-]{36})\""))) << first;
  EXPECT_NE(last.find(id[0].str()), std::string::npos) << "one report ID per run:\n" << last;
  // This report was taken while both sessions were still running.
  EXPECT_NE(full.find("ended_at: -62135596800"), std::string::npos) << full;
  EXPECT_NE(full.find("network_id: \"QmNet\""), std::string::npos) << full;
  // Each report is one bare encoding: it decodes whole with our reader too.
  for (const auto& r : reports) {
    proto::MetricsReport m;
    EXPECT_TRUE(m.Unmarshal(std::vector<uint8_t>(r.begin(), r.end())));
    // The publish start is the first event raised, so even a report built between the three events
    // already holds that session.
    EXPECT_EQ(m.GetPublishStats().sessions.size(), 1u);
  }
  proto::MetricsReport end;
  ASSERT_TRUE(end.Unmarshal(std::vector<uint8_t>(reports.back().begin(), reports.back().end())));
  EXPECT_NE(end.GetPublishStats().sessions[0].ended_at, kZeroTimeUnix);
}

TEST(MetricsReports, ACollectorThatWasDownGetsEverySessionLater) {
  // A port nobody listens on, taken by the collector only later.
  uint16_t port;
  {
    // Port 0 lets the system pick a free port; the listener closes at the end of this block, which
    // leaves the port refusing connections.
    auto l = net::TcpListener::Listen(net::Endpoint{"127.0.0.1", 0});
    ASSERT_TRUE(l);
    port = (*l)->addr().port;
  }
  LoopRig rig("127.0.0.1:" + std::to_string(port));
  rig.bus.Trigger<event::EventDownloadStart>(std::string("0x1"));
  rig.bus.Trigger<event::EventDownloadEnd>(std::string("0x1"));
  // Waiting for the refusal proves that a report was attempted and lost before the collector
  // exists.
  ASSERT_TRUE(corvex::testkit::Eventually(
      [&] {
        for (const auto& m : rig.log.Messages()) {
          if (m == "connect: Connection refused") return true;  // the error's text alone
        }
        return false;
      },
      60s))
      << "step: the failed connection is logged";
  // The second session also begins and ends while the collector is down, so the report that gets
  // through must carry both.
  rig.bus.Trigger<event::EventDownloadStart>(std::string("0x2"));
  rig.bus.Trigger<event::EventDownloadEnd>(std::string("0x2"));

  testutil::Collector collector(port);
  ASSERT_TRUE(collector.WaitFor(1, 60s)) << "step: a report once the collector is up";
  auto r = collector.Reports().front();
  proto::MetricsReport m;
  ASSERT_TRUE(m.Unmarshal(std::vector<uint8_t>(r.begin(), r.end())));
  ASSERT_EQ(m.GetDownloadStats().sessions.size(), 2u);
  // Completed sessions keep the order in which they ended, so the one from the lost report comes
  // first.
  EXPECT_EQ(m.GetDownloadStats().sessions[0].stream_id, "0x1");
  EXPECT_EQ(m.GetDownloadStats().sessions[1].stream_id, "0x2");
}

TEST(MetricsReports, AnUnusableIntervalFallsBackToTheDefault) {
  // The first two values parse but are not positive; the last is no number at all. Each of them
  // must lead to the same 60 seconds.
  for (const char* v : {"0", "-5", "soon"}) {
    SCOPED_TRACE(v);
    // No session is ever started here, so the loop has nothing to send and this address is not
    // dialled.
    LoopRig rig("127.0.0.1:1");
    rig.cfg.Set("remote_metrics_report_interval_secs", std::string(v));
    // The loop read the value when it started; a fresh reporter reads the new one.
    rig.m.reset();
    Options o;
    o.config = &rig.cfg;
    o.bus = &rig.bus;
    rig.m = NewMetrics("QmNet", "0xstream", nullptr, o);
    // The value is logged as a quoted string, so the expected text has quotes around it for the
    // numeric values too.
    const std::string want = std::string("Invalid remote_metrics_report_interval_secs \"") + v +
                             "\", reporting every 60 seconds";
    // The message comes from the report task, some time after NewMetrics has returned, hence the
    // polling.
    EXPECT_TRUE(corvex::testkit::Eventually([&] {
      auto msgs = rig.log.Messages();
      return std::find(msgs.begin(), msgs.end(), want) != msgs.end();
    })) << want;
  }
}

TEST(MetricsReports, PassiveWithoutServerOrWhenOff) {
  struct Case {
    const char* name;
    bool on;
    std::string server;
  };
  for (const auto& c : {Case{"off", false, "127.0.0.1:1"}, Case{"no server", true, ""}}) {
    SCOPED_TRACE(c.name);
    config::Reader cfg;
    common::InitDefaultConfig(cfg);
    cfg.Set("remote_metrics", c.on);
    cfg.Set("remote_metrics_server", c.server);
    event::EventBus bus;
    Options o;
    o.config = &cfg;
    o.bus = &bus;
    auto m = NewMetrics("n", "s", nullptr, o);
    // A passive reporter is still published.
    EXPECT_EQ(Service(), m);
    // One event stands for the rest, since NewMetrics registers the handlers together or not at
    // all.
    EXPECT_EQ(bus.HandlerCount(event::EventDownloadStart), 0u);
    // The process-wide pointer would otherwise keep the reporter, which refers to this cfg, beyond
    // the end of the iteration.
    SetService(nullptr);
  }
}

}  // namespace
}  // namespace corvex::relay::metrics::client
