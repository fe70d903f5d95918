/*
 * Tests the text forms of times and of the status record, and sharing that record between threads.
 * Filled builds the sample that the JSON and YAML tests both use; it fixes zone offsets as it
 * runs, so its callers set TZ and call tzset first. The YAML test takes its expected structure
 * from StatusJSON. Most tests work on a Status of their own, while the last one works on G() and
 * leaves its streams there.
 */
#include "relay/common/status.h"

#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/testkit/testkit.h"
#include "relay/common/global.h"

namespace corvex::relay::common {
namespace {

using corvex::testkit::ScopedEnv;
using nlohmann::json;
using std::chrono::system_clock;

// 2024-03-14T09:26:53.120 UTC, and a time at a whole second.
const system_clock::time_point kT1 =
    system_clock::from_time_t(1710408413) + std::chrono::milliseconds(120);
const system_clock::time_point kT2 = system_clock::from_time_t(1710408414);

// Each case pins one rule: an unset time prints year 1, .120 loses its trailing zero, a whole
// second has no point, one extra nanosecond needs all nine digits, and a time before 1970 borrows
// from the second. The offset moves the clock fields as well: 09:26:53 at -19800 seconds reads
// 03:56:53-05:30.
TEST(WallTime, RFC3339WithTrimmedFractionAndZone) {
  const std::vector<std::pair<WallTime, std::string>> cases = {
      {WallTime(), "0001-01-01T00:00:00Z"},
      {WallTime::At(kT1, 0), "2024-03-14T09:26:53.12Z"},
      {WallTime::At(kT2, 3600), "2024-03-14T10:26:54+01:00"},
      {WallTime::At(kT1 + std::chrono::nanoseconds(1), -5 * 3600 - 1800),
       "2024-03-14T03:56:53.120000001-05:30"},
      {WallTime::At(system_clock::from_time_t(0) - std::chrono::milliseconds(500), 0),
       "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(t.RFC3339Nano(), want);
}

TEST(WallTime, LocalTakesTheProcessZone) {
  for (const auto& [zone, want] : std::vector<std::pair<const char*, const char*>>{
           {"UTC", "2024-03-14T09:26:53.12Z"},
           {"Europe/Berlin", "2024-03-14T10:26:53.12+01:00"},
           {"America/New_York", "2024-03-14T05:26:53.12-04:00"}}) {
    ScopedEnv tz("TZ", zone);
    // localtime_r need not reread TZ by itself, so tzset follows each change. On this date New
    // York is already on summer time (-04:00) while Berlin is still at +01:00.
    tzset();
    EXPECT_EQ(WallTime::Local(kT1).RFC3339Nano(), want) << zone;
  }
  tzset();
}

TEST(Status, FreshStatusIsEmptyInBothForms) {
  Status s = NewStatus();
  EXPECT_EQ(StatusJSON(s),
            R"({"Network":{"NetworkID":""},)"
            R"("Publish":{"Enabled":false,"ListeningAddress":"","StreamID":"",)"
            R"("LastSegmentPublishedAt":"0001-01-01T00:00:00Z","LastSegmentPublished":""},)"
            R"("Watch":{"Enabled":false,"ListeningAddress":"","Streams":{}}})");
  auto yaml = StatusYAML(s);
  ASSERT_TRUE(yaml.has_value());
  // An empty map must be written as {}, since a bare key would load as null.
  EXPECT_NE(yaml->find("streams: {}"), std::string::npos) << *yaml;
}

TEST(Status, StreamEntriesAreMadeOnceAndOutliveLeaving) {
  Status s = NewStatus();
  StreamStatus& a = s.GetOrCreateStreamStatus("0xbb");
  EXPECT_EQ(a.StreamID, "0xbb");
  EXPECT_FALSE(a.Active);
  EXPECT_TRUE(a.LastSegmentReceivedAt.IsZero());
  a.Active = true;
  a.LastSegmentReceived = "seg-7.ts";
  // Adding 0xaa must not move the 0xbb entry: std::map keeps its nodes in place, so the reference
  // `a` stays valid.
  s.GetOrCreateStreamStatus("0xaa");
  EXPECT_EQ(&s.GetOrCreateStreamStatus("0xbb"), &a);
  EXPECT_EQ(s.Watch.Streams.size(), 2u);
  a.Active = false;  // the node left the stream
  Status copy = s;
  copy.GetOrCreateStreamStatus("0xbb").LastSegmentReceived = "changed";
  EXPECT_EQ(s.Watch.Streams.at("0xbb").LastSegmentReceived, "seg-7.ts") << "copies are deep";
  EXPECT_FALSE(s.Watch.Streams.at("0xbb").Active);
}

Status Filled() {
  Status s = NewStatus();
  s.Network.NetworkID = "QmPWR4jUykSn9J8LdnZdZBGa1qVCvp1sbspudnvUGBy97r";
  s.Publish.Enabled = true;
  s.Publish.ListeningAddress = "127.0.0.1:1935";
  s.Publish.StreamID = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
  s.Publish.LastSegmentPublishedAt = WallTime::Local(kT1);
  s.Publish.LastSegmentPublished = "live-12.ts";
  s.Watch.Enabled = true;
  s.Watch.ListeningAddress = "http://127.0.0.1:7935";
  // The IDs go in unsorted, so ascending output shows the map's ordering at work. Only 0xff00 has
  // 'f' at index 2 and becomes active.
  for (const char* id : {"0xff00", "0x00ff", "0xab<&>"}) {
    StreamStatus& st = s.GetOrCreateStreamStatus(id);
    st.Active = id[2] == 'f';
    st.LastSegmentReceivedAt = WallTime::Local(kT2);
    st.LastSegmentReceived = std::string("seg-") + id;
  }
  // No time is set here, so this entry shows the zero time; the byte 0xff is never valid UTF-8 and
  // forces the replacement character.
  s.GetOrCreateStreamStatus("0xbad").LastSegmentReceived = "bad \xff text";
  return s;
}

TEST(Status, JsonKeyOrderSortedStreamsAndZones) {
  for (const auto& [zone, t1, t2] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"UTC", "2024-03-14T09:26:53.12Z", "2024-03-14T09:26:54Z"},
           {"Europe/Berlin", "2024-03-14T10:26:53.12+01:00", "2024-03-14T10:26:54+01:00"}}) {
    SCOPED_TRACE(zone);
    ScopedEnv tz("TZ", zone);
    tzset();
    std::string text = StatusJSON(Filled());
    json j = json::parse(text);
    EXPECT_EQ(j["Publish"]["LastSegmentPublishedAt"], t1);
    EXPECT_EQ(j["Watch"]["Streams"]["0x00ff"]["LastSegmentReceivedAt"], t2);
    EXPECT_EQ(j["Watch"]["Streams"]["0xbad"]["LastSegmentReceivedAt"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(j["Watch"]["Streams"]["0xbad"]["LastSegmentReceived"], "bad \xEF\xBF\xBD text");
    // Order of the raw text: members as declared, streams ascending.
    std::vector<size_t> at;
    // Each search starts at the previous match, so a key out of order gives npos. Searching the
    // raw text also shows that <, & and > stand unescaped.
    for (const char* key :
         {"\"Network\"", "\"NetworkID\"", "\"Publish\"", "\"Enabled\"", "\"ListeningAddress\"",
          "\"StreamID\"", "\"LastSegmentPublishedAt\"", "\"LastSegmentPublished\"", "\"Watch\"",
          "\"Streams\"", "\"0x00ff\"", "\"0xab<&>\"", "\"0xbad\"", "\"0xff00\""}) {
      at.push_back(text.find(key, at.empty() ? 0 : at.back()));
      ASSERT_NE(at.back(), std::string::npos) << key << " after the one before, in " << text;
    }
    EXPECT_NE(text.find(R"("0x00ff":{"Active":false,"StreamID":"0x00ff","LastSegmentReceivedAt")"),
              std::string::npos);
  }
  tzset();
}

// python3-yaml reads the YAML form back as the JSON form's structure in lower case.
TEST(Status, YamlLoadsWithPythonAsTheSameStructureInLowerCase) {
  if (!corvex::testkit::HaveProgram("python3")) GTEST_SKIP() << "python3 missing";
  ScopedEnv tz("TZ", "Europe/Berlin");
  tzset();
  Status s = Filled();
  auto yaml = StatusYAML(s);
  tzset();
  ASSERT_TRUE(yaml.has_value()) << yaml.error().message();
  auto r = corvex::testkit::Run({"python3", "-c",
                                 "import sys, json, yaml\n"
                                 "d = yaml.safe_load(sys.stdin.read())\n"
                                 "print(json.dumps(d, default=lambda t: t.isoformat()))\n"},
                                *yaml);
  ASSERT_EQ(r.exit_code, 0) << *yaml << r.output;
  json got = json::parse(r.output);
  json want = json::parse(StatusJSON(s));
  // Lower-case every key of the JSON form; Python gives times in its own ISO form.
  std::function<json(const json&, bool)> lower = [&](const json& v, bool keys_are_ids) {
    if (!v.is_object()) return v;
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string k = it.key();
      // Keys directly under `streams` are IDs and keep their case. One level further down k is an
      // ID, so the flag is false again and member names are lowered.
      if (!keys_are_ids) {
        for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      out[k] = lower(it.value(), k == "streams");
    }
    return out;
  };
  want = lower(want, false);
  // Python's isoformat writes six fraction digits (.12 becomes .120000) and UTC as +00:00, so the
  // expected times are replaced to match.
  want["publish"]["lastsegmentpublishedat"] = "2024-03-14T10:26:53.120000+01:00";
  for (auto& [id, st] : want["watch"]["streams"].items()) {
    st["lastsegmentreceivedat"] =
        id == "0xbad" ? "0001-01-01T00:00:00+00:00" : "2024-03-14T10:26:54+01:00";
  }
  EXPECT_EQ(got, want) << *yaml;
}

// Many writers and readers of G at once, each holding the lock for its whole step, and
// readers serialising under the lock and using the text after releasing it. Run under
// ThreadSanitizer by `make tsan`.
TEST(GlobalRecord, ConcurrentUpdatesAndReadsUnderTheLock) {
  constexpr int kWriters = 4, kReaders = 4, kSteps = 300;
  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([w] {
      for (int i = 0; i < kSteps; i++) {
        std::lock_guard lock(G());
        // i % 17 yields 0x0 to 0x16, so the writers keep meeting on the same 17 entries.
        StreamStatus& st = G().Status.GetOrCreateStreamStatus("0x" + std::to_string(i % 17));
        st.Active = (i + w) % 2 == 0;
        st.LastSegmentReceivedAt = WallTime::Now();
        st.LastSegmentReceived = "seg-" + std::to_string(i);
        G().Status.Publish.LastSegmentPublished = "own-" + std::to_string(i);
      }
    });
  }
  std::atomic<size_t> parsed{0};
  for (int r = 0; r < kReaders; r++) {
    threads.emplace_back([r, &parsed] {
      for (int i = 0; i < kSteps; i++) {
        std::string body;
        Status copy;
        {
          std::lock_guard lock(G());
          // Even readers serialise under the lock; odd ones only copy there and serialise after
          // release, which relies on the copy sharing nothing with G.
          if (r % 2 == 0) {
            body = StatusJSON(G().Status);
          } else {
            copy = G().Status;
          }
        }
        if (body.empty()) body = StatusJSON(copy);
        // With exceptions off, bad text gives a discarded value, which is not an object, so it
        // lowers the count instead of ending the process from a thread.
        if (json::parse(body, nullptr, false).is_object()) parsed++;
      }
    });
  }
  // Destroying the jthreads joins them, so the count below is final: 4 * 300 = 1200. This must
  // happen before `parsed`, declared after the vector, is destroyed, and before this thread takes
  // the lock that the others need.
  threads.clear();
  EXPECT_EQ(parsed.load(), static_cast<size_t>(kReaders * kSteps));
  std::lock_guard lock(G());
  // Holds only while nothing else in the process adds streams to G.
  EXPECT_EQ(G().Status.Watch.Streams.size(), 17u);
}

}  // namespace
}  // namespace corvex::relay::common
