// A live stream fanned out to eight viewers, each a whole flarn program in a network
// namespace of its own, with a local stream directory (see fanout_test_util.h): ffmpeg
// broadcasts into the publisher in real time with a key frame every 2 s, so segments of
// 4 s, and every viewer joins before the broadcast starts. The owner takes four children;
// the other viewers find parents among those through the directory's peer lists.
//
// Along the way a forwarding viewer is killed (SIGKILL), another forwarding viewer is
// stopped for 30 s (SIGSTOP) and resumed, and the broadcaster is restarted; and from the
// first broadcast on a lying viewer (the program hostile_overlay, in a namespace of its
// own) connects to the publisher and every viewer, claims 64 beyond the newest number it
// hears of, accepts every request to be a parent and pushes nothing. Each node asks the liar
// once at most. For every viewer but the killed and the stopped one:
//   - its first segment of each broadcast is the broadcast's first (number 1), and the
//     first segment of the second broadcast is listed after a discontinuity;
//   - its playlist gains a segment at least every two segment lengths (8 s) throughout
//     each broadcast, the kill and the stop included;
// and for every viewer but the killed one, the stopped one included: the bytes it received,
// less its idle traffic (measured before the broadcast, per second) and one message for
// each of the kill and the stop across which its parent changed (what a change of parent
// may bring twice), are at most 1.05 times the bytes the publisher published.
// One of them plays the stream in the web page (headless Chromium, hls.js), which must play
// again within two segment lengths of the second broadcast's first segment reaching that
// viewer, and keep pace from then on (skipped where Chromium or playwright-core is absent).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "tests/flarn/fanout_test_util.h"

namespace corvex::flarn_test {
namespace {

constexpr int kViewers = 8;
constexpr auto kBound = 2 * kSegment;
constexpr double kMaxBytesRatio = 1.05;
constexpr auto kIdle = std::chrono::seconds(15);
constexpr auto kStall = std::chrono::seconds(30);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Whether `viewer` took its latest slice from different peers in two snapshots of
// Fanout::Senders().
bool ParentChanged(const std::map<size_t, int>& before, const std::map<size_t, int>& after,
                   size_t viewer) {
  auto b = before.find(viewer), a = after.find(viewer);
  return b != before.end() && a != after.end() && b->second != a->second;
}

// Waits until `cond` holds, asking every 200 ms.
template <class F>
bool WaitFor(F&& cond, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// The publisher's sequence numbers of the segments a viewer completed, in order, from its
// log ring.
std::vector<uint64_t> ReceivedSeqs(const std::string& log) {
  std::vector<uint64_t> out;
  static const std::regex kLine(" === Received segment: [^ ]+ - ([0-9]+),");
  for (std::sregex_iterator it(log.begin(), log.end(), kLine), end; it != end; ++it)
    out.push_back(std::stoull((*it)[1]));
  return out;
}

// The web page of one viewer playing the stream: its samples of the video's time, each with
// the time it arrived here.
class PageWatch {
 public:
  struct Sample {
    Clock::time_point at;
    double time = 0;
    std::string state;
  };

  PageWatch(const Fanout::Viewer& v, const std::string& stream)
      : page_({.argv = v.ns->Command({"node", "flarn_player.mjs", v.setup.Http("/ui/?port=7935"),
                                      stream, BrowserPath()}),
               .cwd = testkit::SourcePath("tests/interop")}) {
    EXPECT_TRUE(tasks_.Go([this] { Read(); }));
  }
  ~PageWatch() {
    stop_ = true;
    tasks_.Wait();
  }

  // Waits for the page to play; the error line when it did not.
  std::optional<std::string> WaitReady(std::chrono::seconds limit) {
    WaitFor([&] { return Ready() || !Error().empty(); }, limit);
    if (Ready()) return std::nullopt;
    return Error().empty() ? "the page did not play within the bound" : Error();
  }
  bool Ready() {
    std::lock_guard lock(mu_);
    return ready_;
  }
  std::string Error() {
    std::lock_guard lock(mu_);
    return error_;
  }
  std::vector<Sample> Samples() {
    std::lock_guard lock(mu_);
    return samples_;
  }

 private:
  void Read() {
    while (!stop_) {
      auto line = page_.ReadLine(1s);
      if (!line) continue;
      auto j = nlohmann::json::parse(*line, nullptr, false);
      std::lock_guard lock(mu_);
      if (!j.is_object()) continue;
      if (j.contains("ready")) ready_ = true;
      if (j.contains("error")) error_ = j.dump();
      if (j.contains("time"))
        samples_.push_back({Clock::now(), j["time"].get<double>(), j.value("state", "")});
    }
  }

  testkit::ChildProcess page_;
  std::mutex mu_;
  bool ready_ = false;
  std::string error_;
  std::vector<Sample> samples_;
  std::atomic<bool> stop_{false};
  sync::TaskGroup tasks_;
};

TEST(FlarnFanout, EightViewersPlayFromTheFirstSegmentThroughAKillAStallAndARestart) {
  if (!testkit::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  if (auto why = testkit::NetnsUnavailable()) GTEST_SKIP() << "no network namespaces: " << *why;
  testkit::TempDir root;
  Fanout f(kViewers, root.path());
  f.Start();
  if (HasFatalFailure()) return;
  f.Join();
  if (HasFatalFailure()) return;
  // The publisher reports once it publishes; its answer then names the viewers.
  ASSERT_TRUE(WaitFor([&] { return f.registry().Nodes() >= kViewers; }, 60s))
      << "step: every viewer reports its joined stream to the directory" << f.AllLogs();

  // Idle traffic: the overlay standing, the stream joined, nothing published yet.
  std::this_thread::sleep_for(5s);
  std::vector<uint64_t> idle0(kViewers), rx0(kViewers);
  for (size_t i = 0; i < kViewers; i++) idle0[i] = f.RxBytes(i);
  const auto idle_start = Clock::now();
  std::this_thread::sleep_for(kIdle);
  const double idle_seconds = Seconds(Clock::now() - idle_start);
  std::vector<double> idle_rate(kViewers);
  for (size_t i = 0; i < kViewers; i++) {
    rx0[i] = f.RxBytes(i);
    idle_rate[i] = static_cast<double>(rx0[i] - idle0[i]) / idle_seconds;
  }

  const auto first_start = Clock::now();
  f.StartHostile(HOSTILE_OVERLAY_BINARY, "lying-ihave", 900);
  f.Broadcast(600);
  auto all_have = [&](size_t n, Clock::time_point since, const std::vector<size_t>& except) {
    for (size_t i = 0; i < kViewers; i++) {
      if (std::find(except.begin(), except.end(), i) != except.end()) continue;
      size_t got = 0;
      for (const auto& g : f.Gains(i)) got += g.at >= since;
      if (got < n) return false;
    }
    return true;
  };
  ASSERT_TRUE(WaitFor([&] { return all_have(3, first_start, {}); }, 120s))
      << "step: every viewer lists three segments of the broadcast" << f.AllLogs();

  std::this_thread::sleep_for(3 * kSegment);

  auto killed = f.Forwarder({});
  ASSERT_TRUE(killed) << "step: a viewer that forwards the stream" << f.AllLogs();
  const auto before_kill = f.Senders();  // the parents, for the bytes check
  f.Kill(*killed);
  std::this_thread::sleep_for(5 * kSegment);

  auto stopped = f.Forwarder({*killed});
  ASSERT_TRUE(stopped) << "step: another viewer that forwards the stream" << f.AllLogs();
  const auto before_stop = f.Senders();
  f.Pause(*stopped);
  std::this_thread::sleep_for(kStall);
  f.Resume(*stopped);

  // The page plays on a viewer that was neither killed nor stopped.
  const size_t kPage = *killed != 0 && *stopped != 0 ? 0 : *killed != 1 && *stopped != 1 ? 1 : 2;
  std::optional<PageWatch> page;
  if (testkit::HaveInterop() && HaveBrowser()) {
    page.emplace(f.viewer(kPage), f.stream());
    auto failed = page->WaitReady(120s);
    ASSERT_FALSE(failed) << "step: the web page plays the stream\n" << *failed;
  } else {
    std::printf("the web page is not checked: Chromium or playwright-core is missing\n");
  }
  std::this_thread::sleep_for(3 * kSegment);
  const auto after_stop = f.Senders();

  // The broadcaster goes and comes back, as a user restarting it would.
  f.EndBroadcast();
  const auto first_end = Clock::now();
  std::this_thread::sleep_for(2s);
  const auto second_start = Clock::now();
  f.Broadcast(600);
  const std::vector<size_t> out = {*killed, *stopped};
  ASSERT_TRUE(WaitFor([&] { return all_have(4, second_start, out); }, 90s))
      << "step: every viewer lists four segments of the second broadcast" << f.AllLogs();
  std::this_thread::sleep_for(4 * kSegment);
  f.EndBroadcast();
  const auto second_end = Clock::now();
  std::this_thread::sleep_for(3s);
  const auto end = Clock::now();
  const std::string liar = f.EndHostile();
  const auto count = f.Published();
  const uint64_t published = count.bytes;
  ASSERT_GT(published, 0u) << "step: the publisher's count of its published bytes";
  const uint64_t in_flight = count.largest_in_flight;

  // The first listing of each broadcast's first segment, across viewers: the bounds of the
  // first segment count from there.
  auto earliest = [&](Clock::time_point from, Clock::time_point to) {
    auto best = to;
    for (size_t i = 0; i < kViewers; i++)
      for (const auto& g : f.Gains(i))
        if (g.at >= from && g.at < best) best = g.at;
    return best;
  };
  const auto first_seen = earliest(first_start, first_end);
  const auto second_seen = earliest(second_start, second_end);

  for (size_t i = 0; i < kViewers; i++) {
    if (i == *killed || i == *stopped) continue;
    SCOPED_TRACE("viewer " + std::to_string(i));
    const auto gains = f.Gains(i);
    for (const auto& [from, to, seen, name] :
         {std::tuple{first_start, first_end, first_seen, "first broadcast"},
          std::tuple{second_start, second_end, second_seen, "second broadcast"}}) {
      SCOPED_TRACE(name);
      std::vector<Gain> in;
      for (const auto& g : gains)
        if (g.at >= from && g.at < to) in.push_back(g);
      ASSERT_FALSE(in.empty()) << "step: the viewer lists segments";
      EXPECT_LE(Seconds(in.front().at - seen), Seconds(kBound))
          << "step: the first segment within two segment lengths of the first viewer's";
      for (size_t k = 1; k < in.size(); k++) {
        EXPECT_LE(Seconds(in[k].at - in[k - 1].at), Seconds(kBound))
            << "step: segment #" << in[k].n << " came " << Seconds(in[k].at - in[k - 1].at)
            << " s after the one before, at " << Seconds(in[k].at - from) << " s";
      }
      if (from == second_start) {
        EXPECT_TRUE(in.front().discontinuity)
            << "step: the second broadcast starts after a discontinuity";
      }
    }
    // Each broadcast's segments from its first on: the publisher numbers them from 1.
    auto seqs = ReceivedSeqs(Fanout::Logs(f.viewer(i).setup));
    ASSERT_FALSE(seqs.empty()) << "step: the viewer's log of received segments";
    EXPECT_EQ(seqs.front(), 1u) << "step: the first broadcast from its first segment";
    size_t restart = 1;
    while (restart < seqs.size() && seqs[restart] > seqs[restart - 1]) restart++;
    ASSERT_LT(restart, seqs.size()) << "step: the second broadcast in the viewer's log";
    EXPECT_EQ(seqs[restart], 1u) << "step: the second broadcast from its first segment";
  }

  // The bytes, the stopped viewer's included.
  for (size_t i = 0; i < kViewers; i++) {
    if (i == *killed) continue;
    SCOPED_TRACE("viewer " + std::to_string(i) + (i == *stopped ? " (the stopped one)" : ""));
    const uint64_t rx = f.RxBytes(i) - rx0[i];
    const double idle = idle_rate[i] * Seconds(end - first_start);
    // A change of parent may bring one message twice. A parent that goes in the middle of a
    // push: the part that reached the child before a kill is lost, and the new parent's
    // catch-up sends the message whole; a stopped parent finishes the frame it was writing
    // as soon as it resumes, after the new parent has sent the message whole (the child
    // drops the copy, but its bytes came). A parent that is itself left behind by the kill
    // or the stop: it and its child both ask new parents at once, and the old parent's push
    // of the message both lacked crosses the new parent's catch-up of it. Either way it is
    // the one message on its way at the change and the description queued behind it, no
    // more, since the catch-up starts after what the child holds. How often it happens
    // grows with the time a push takes: a few milliseconds a hop in a plain build, far
    // longer under sanitizers on a loaded machine.
    const int changes =
        ParentChanged(before_kill, before_stop, i) + ParentChanged(before_stop, after_stop, i);
    const double resent = changes * static_cast<double>(in_flight);
    const double ratio = (static_cast<double>(rx) - idle - resent) / static_cast<double>(published);
    RecordProperty("bytes_ratio_viewer_" + std::to_string(i), std::to_string(ratio));
    std::printf(
        "viewer %zu: received %llu bytes, idle %.0f B/s, parent changed %d times (up to %llu "
        "bytes each sent again), payload %llu, ratio %.3f\n",
        i, static_cast<unsigned long long>(rx), idle_rate[i], changes,
        static_cast<unsigned long long>(in_flight), static_cast<unsigned long long>(published),
        ratio);
    EXPECT_LE(ratio, kMaxBytesRatio) << "step: bytes per viewer against the payload";
  }

  // The liar: asked once at most by each node, which then backs it off.
  {
    SCOPED_TRACE("the lying viewer: " + liar);
    static const std::regex kAsked("asked to be a parent ([0-9]+) times");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(liar, m, kAsked)) << "step: the liar's summary";
    EXPECT_LE(std::stoul(m[1]), static_cast<unsigned long>(kViewers + 1))
        << "step: the nodes' requests to the liar";
    std::printf("the lying viewer: %s\n", liar.c_str());
  }

  if (page) {
    SCOPED_TRACE("the web page on viewer " + std::to_string(kPage));
    auto samples = page->Samples();
    ASSERT_FALSE(samples.empty());
    Clock::time_point listed = second_end;  // the second broadcast's first at that viewer
    for (const auto& g : f.Gains(kPage)) {
      if (g.at >= second_start) {
        listed = g.at;
        break;
      }
    }
    // Whatever the page still had of the first broadcast may play on meanwhile; what
    // counts is that, two segment lengths after the new one reached its viewer, the video
    // plays (a stall there is what a player lost on the new broadcast's clock shows), and
    // keeps pace from then on.
    auto sample_at = [&](Clock::time_point t) -> const PageWatch::Sample* {
      for (const auto& s : samples)
        if (s.at >= t) return &s;
      return nullptr;
    };
    const PageWatch::Sample* from = sample_at(listed + kBound);
    const PageWatch::Sample* soon = sample_at(listed + kBound + 3s);
    ASSERT_TRUE(from && soon) << "step: samples of the page after the second broadcast came";
    double stalled = 0;  // the longest stretch without progress since the broadcast came
    for (size_t k = 0, still = 0; k < samples.size(); k++) {
      if (samples[k].at < listed || samples[k].at > second_end) continue;
      if (k == 0 || samples[k].time > samples[k - 1].time + 0.05) {
        still = k;
        continue;
      }
      stalled = std::max(stalled, Seconds(samples[k].at - samples[still].at));
    }
    std::printf("the page's longest stall after the second broadcast came: %.1f s\n", stalled);
    EXPECT_GE(soon->time - from->time, 1.5)
        << "step: the page plays again within two segment lengths (video time " << from->time
        << " s, then " << soon->time << " s three seconds later)";
    const PageWatch::Sample* last = from;  // the last sample before the broadcast ended
    for (const auto& s : samples)
      if (s.at <= second_end) last = &s;
    EXPECT_GE(last->time - from->time, Seconds(last->at - from->at) - Seconds(kSegment))
        << "step: the page keeps pace with the second broadcast";
    EXPECT_EQ(last->state, "Playing");
  }
  if (HasFailure()) ADD_FAILURE() << f.AllLogs();
}

}  // namespace
}  // namespace corvex::flarn_test
