// The soak: a node operator's week with its slow faults, compressed into SOAK_MINUTES. Every
// program runs whole, each in a network namespace of its own on one bridge: a publishing
// flarn with ffmpeg broadcasting into it in real time and eight viewing flarns, at the
// default settings with the local stream directory of the fan-out test
// (tests/flarn/fanout_test_util.h); and two linked ombrels with the driver peer of the
// chain's hostile-peer table, which hands one a checkpoint every 30 s so that its vote is
// counted at the other (tests/ombrel/hostile_peer_test_util.h).
//
// A schedule drawn from a printed seed (schedule.h) kills (SIGKILL) and stops (SIGSTOP)
// forwarding viewers, restarts the broadcaster, interrupts (SIGINT) and restarts a viewer
// and a chain node, and, one at a time for a minute each, runs the hostile peers of
// tests/hostile (hostile_kinds.h) against them. Every second it reads each program's
// threads, resident memory, descriptors and CPU time from /proc. At the end it checks
// that
//   - no program ended but those the schedule ended, and each that it interrupted ended
//     of itself;
//   - every viewer's playlist took every segment the publisher cut, leaving out what was
//     cut while a fault aimed at that viewer (or at the broadcaster) ran;
//   - each program's threads, memory and descriptors at the end are within a margin of
//     their level after warm-up, and stayed within a bound above it during every hostile
//     minute (levels.h);
//   - both chain nodes are linked and one's vote was counted at the other in the last
//     minute;
//   - every hostile peer ran;
// and fails naming each check that did not hold. It writes its report folder (report.h).
//
// Not part of `make test`: `make soak` runs it, `make soak-selfcheck` shows that it fails
// when one program leaks. Settings, from the environment:
//   SOAK_MINUTES   the run's length in minutes, at least 3; 30 when unset
//   SOAK_SEED      the schedule's seed; a fresh one, printed, when unset
//   SOAK_REPORT    the report folder, made afresh; ./soak-report when unset
//   SOAK_STAND_IN  when set (not empty or 0), soak_stand_in runs in place of viewer7
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chain/log/logger.h"
#include "chain/log/output.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"
#include "platform/testkit/child_process.h"
#include "platform/testkit/netns.h"
#include "platform/testkit/resource_probe.h"
#include "platform/testkit/testkit.h"
#include "platform/text/hex.h"
#include "tests/flarn/fanout_test_util.h"
#include "tests/ombrel/hostile_peer_test_util.h"
#include "tests/soak/hostile_kinds.h"
#include "tests/soak/levels.h"
#include "tests/soak/media_log.h"
#include "tests/soak/report.h"
#include "tests/soak/schedule.h"

namespace corvex::soak {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using flarn_test::Fanout;

constexpr size_t kViewers = 8;
// A level is the median of this long a span: the end of the warm-up, the end of the run.
constexpr int64_t kLevelSpanMs = 20'000;
// After a process fault ends, the time its viewer has to list segments again: two segment
// lengths.
constexpr int64_t kRecoveryMs = 8'000;
// A segment cut this close to the end need not have reached every viewer yet.
constexpr int64_t kLastCutMs = 15'000;
// Before the schedule starts, the programs' threads and descriptors stand still this long
// (a viewer that finds one more peer gains a connection's threads), waiting at most the
// bound.
constexpr auto kSettled = 20s;
constexpr auto kSettleBound = 180s;
// How often the driver hands the chain a checkpoint, and how long the vote may take to be
// counted and forwarded.
constexpr auto kVoteEvery = 30s;
constexpr auto kVoteBound = 20s;
// How long an interrupted program may take to end, and a restarted chain node to link again.
constexpr auto kEndBound = 30s;
constexpr auto kRelinkBound = 90s;
// A hostile program ends at the end of its minute; past this it is ended.
constexpr auto kHostileGrace = 60s;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Set by SIGINT or SIGTERM: the soak ends its schedule early, stops every program it started
// and writes its report, rather than leave the programs running without it.
volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

void Say(const std::string& line) {
  std::printf("soak: %s\n", line.c_str());
  std::fflush(stdout);
}

struct Settings {
  Seconds length{30 * 60};
  uint64_t seed = 0;
  fs::path report = "soak-report";
  bool stand_in = false;
};

Settings ReadSettings() {
  Settings s;
  if (const char* m = std::getenv("SOAK_MINUTES"); m && *m) {
    s.length = Seconds(60 * std::max(3L, std::strtol(m, nullptr, 10)));
  }
  if (const char* seed = std::getenv("SOAK_SEED"); seed && *seed) {
    s.seed = std::strtoull(seed, nullptr, 10);
  } else {
    std::random_device rd;
    s.seed = (static_cast<uint64_t>(rd()) << 32 | rd()) % 1'000'000'000'000ull;
  }
  if (const char* r = std::getenv("SOAK_REPORT"); r && *r) s.report = r;
  if (const char* k = std::getenv("SOAK_STAND_IN"); k && *k && std::string(k) != "0") {
    s.stand_in = true;
  }
  return s;
}

// Whether process `pid`, a child of this one, has ended; it is left for its owner to reap.
// The wait status goes to *status when given.
bool Ended(pid_t pid, std::string* status = nullptr) {
  if (pid <= 0) return false;
  siginfo_t info{};
  if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid)
    return false;
  if (status) {
    *status = info.si_code == CLD_EXITED ? "status " + std::to_string(info.si_status)
                                         : "signal " + std::to_string(info.si_status);
  }
  return true;
}

std::string WaitStatusText(int st) {
  if (WIFEXITED(st)) return "status " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return "signal " + std::to_string(WTERMSIG(st));
  return "wait status " + std::to_string(st);
}

// "mm:ss" of a time from the schedule's start.
std::string At(int64_t start_ms, int64_t ms) {
  const int64_t s = std::max<int64_t>(0, ms - start_ms) / 1000;
  return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

// The address of the interface eth0 in `ns` ("10.77.0.N").
std::string AddressIn(const testkit::NetNamespace& ns) {
  auto [code, out] = ns.Ip({"-4", "-o", "addr", "show", "eth0"});
  std::smatch m;
  static const std::regex kInet("inet ([0-9.]+)/");
  return code == 0 && std::regex_search(out, m, kInet) ? m[1].str() : "";
}

std::optional<double> LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double l = 0;
  if (in >> l) return l;
  return std::nullopt;
}

// The programs the soak watches: each by its name, with the process it runs as while it
// runs. Thread safety: every method may be called from any thread.
class Programs {
 public:
  void Up(const std::string& name, pid_t pid) {
    std::lock_guard lock(mu_);
    pids_[name] = pid;
    processes_[name]++;
  }
  void Down(const std::string& name) {
    std::lock_guard lock(mu_);
    pids_.erase(name);
  }
  bool Running(const std::string& name) const {
    std::lock_guard lock(mu_);
    return pids_.count(name) > 0;
  }
  std::map<std::string, pid_t> Pids() const {
    std::lock_guard lock(mu_);
    return pids_;
  }
  std::map<std::string, int> Processes() const {
    std::lock_guard lock(mu_);
    return processes_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, pid_t> pids_;
  std::map<std::string, int> processes_;
};

// Reads every running program from /proc once a second, on a thread of its own, with the
// machine's load. Thread safety: Start and Stop on one thread; Take once stopped.
class Sampler {
 public:
  explicit Sampler(const Programs& programs) : programs_(programs) {}
  ~Sampler() { Stop(); }

  Status Start() {
    auto [ctx, cancel] = sync::WithCancel(sync::Context());
    cancel_ = cancel;
    return tasks_.Go([this, ctx = ctx] { Run(ctx); });
  }
  void Stop() {
    if (cancel_) cancel_();
    tasks_.Wait();
  }
  Series& series() { return series_; }
  std::vector<std::pair<int64_t, double>>& load() { return load_; }

 private:
  void Run(const sync::Context& ctx) {
    auto next = sync::Clock::now();
    do {
      const int64_t ms = NowMs();
      for (const auto& [name, pid] : programs_.Pids()) {
        if (auto u = testkit::ReadResourceUsage(pid)) series_[name].push_back({ms, pid, *u});
      }
      if (auto l = LoadAverage()) load_.emplace_back(ms, *l);
      next += 1s;
    } while (!ctx.WaitUntil(next));
  }

  const Programs& programs_;
  Series series_;  // the sampling thread's until Stop
  std::vector<std::pair<int64_t, double>> load_;
  sync::CancelFunc cancel_;
  sync::TaskGroup tasks_;
};

// One vote the driver asked for: the checkpoint handed to chain-b, and whether chain-a
// counted chain-b's vote on it and forwarded it.
struct VoteRound {
  int64_t from = 0, to = 0;
  bool counted = false;
  std::string why;
};

class Soak {
 public:
  explicit Soak(Settings settings) : settings_(std::move(settings)), sampler_(programs_) {}
  ~Soak() {
    if (cancel_) cancel_();
    tracks_.Wait();
    sampler_.Stop();
    chain_.reset();
    if (driver_log_ >= 0) {
      log::StandardLogger()->SetOutput(log::Stderr());
      ::close(driver_log_);
    }
  }

  void Run() {
    Setup();
    if (::testing::Test::HasFatalFailure()) return;
    run_.start_ms = NowMs();
    start_ = sync::Clock::now();
    Say(fmt::format("the schedule starts: warm-up until {}, faults until {}, the end at {}",
                    At(0, schedule_.warmup.count() * 1000),
                    At(0, schedule_.fault_end().count() * 1000),
                    At(0, schedule_.length.count() * 1000)));
    ASSERT_TRUE(sampler_.Start()) << "the sampler's thread";
    auto [ctx, cancel] = sync::WithCancel(sync::Context());
    cancel_ = cancel;
    ASSERT_TRUE(tracks_.Go([this, ctx = ctx] { HostileTrack(ctx); }))
        << "the hostile track's thread";
    ASSERT_TRUE(tracks_.Go([this, ctx = ctx] { VoteTrack(ctx); })) << "the vote track's thread";
    ProcessTrack();
    WaitUntil(Ms(schedule_.length));
    run_.end_ms = NowMs();
    if (g_interrupted) {
      AddFinding("schedule", "",
                 fmt::format("the soak was interrupted at {}: the report covers what ran", Now()));
    }
    cancel_();
    tracks_.Wait();
    sampler_.Stop();
    Finish();
  }

 private:
  int64_t Ms(Seconds since_start) const { return run_.start_ms + since_start.count() * 1000; }
  std::string Now() const { return At(run_.start_ms, NowMs()); }

  void AddFinding(const std::string& check, const std::string& program, const std::string& text) {
    std::lock_guard lock(mu_);
    run_.findings.push_back({check, program, text});
    Say("FAILED " + check + ": " + text);
  }
  void Note(const std::string& text) {
    std::lock_guard lock(mu_);
    run_.notes.push_back(text);
    Say(text);
  }
  void Record(FaultRecord rec) {
    std::lock_guard lock(mu_);
    run_.faults.push_back(std::move(rec));
  }

  // The name of flarn viewer j; the stand-in, when it runs, is viewer7.
  static std::string ViewerName(size_t j) { return "viewer" + std::to_string(j); }
  size_t FlarnViewers() const { return settings_.stand_in ? kViewers - 1 : kViewers; }

  // --- setup ---

  void Setup() {
    const auto& s = settings_;
    Say(fmt::format("seed {}, {} minutes, report in {} (again: SOAK_SEED={} SOAK_MINUTES={})",
                    s.seed, s.length.count() / 60, fs::absolute(s.report).string(), s.seed,
                    s.length.count() / 60));
    ASSERT_TRUE(testkit::HaveProgram("ffmpeg")) << "the soak needs ffmpeg";
    if (auto why = testkit::NetnsUnavailable())
      FAIL() << "the soak needs network namespaces: " << *why;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    run_.cpus = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;

    DrawTheSchedule();
    for (const auto& f : schedule_.faults) {
      Say(fmt::format("  {} {}{}", At(0, f.at.count() * 1000), f.hostile ? "hostile " : "",
                      f.kind));
    }
    for (const auto& k : schedule_.left_out) Say("left out (no room in this run): " + k);

    std::error_code ec;
    fs::remove_all(s.report, ec);
    fs::create_directories(s.report / "logs");
    logs_env_.emplace("CORVEX_FANOUT_LOGS", fs::absolute(s.report / "logs").string());
    fs::create_directories(root_.path() / "flarn");

    fanout_ = std::make_unique<Fanout>(static_cast<int>(FlarnViewers()), root_.path() / "flarn");
    // The driver is this process's own messenger: its lines go to a file of their own
    // rather than bury the soak's.
    driver_log_ = ::open((s.report / "logs" / "driver.log").c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (driver_log_ >= 0)
      log::StandardLogger()->SetOutput(std::make_shared<log::FdOutput>(driver_log_));
    chain_ = std::make_unique<ombrel_test::HostileNetwork>(&fanout_->lan());
    Say("starting the chain nodes and their driver");
    chain_->Start(/*rpc=*/true);
    if (::testing::Test::HasFatalFailure()) return;
    programs_.Up("chain-a", chain_->target().proc->pid());
    programs_.Up("chain-b", chain_->honest().proc->pid());

    Say("starting the publisher and the viewers");
    fanout_->Start();
    if (::testing::Test::HasFatalFailure()) return;
    fanout_->Join();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(
        testkit::Eventually([&] { return fanout_->registry().Nodes() >= FlarnViewers(); }, 120s))
        << "step: every viewer reports its joined stream to the directory";
    programs_.Up("publisher", fanout_->publisher().pid());
    for (size_t j = 0; j < FlarnViewers(); j++) {
      programs_.Up(ViewerName(j), fanout_->viewer(j).node->pid());
      viewer_ips_.push_back(AddressIn(*fanout_->viewer(j).ns));
    }
    publisher_ip_ = AddressIn(fanout_->publisher_ns());
    if (s.stand_in) {
      stand_in_ns_ = std::make_unique<testkit::NetNamespace>();
      fanout_->lan().Attach(*stand_in_ns_);
      stand_in_ = std::make_unique<testkit::ChildProcess>(testkit::ChildProcess::Options{
          .argv = stand_in_ns_->Command({SOAK_STAND_IN_BINARY}), .env = {}, .cwd = {}});
      programs_.Up(ViewerName(kViewers - 1), stand_in_->pid());
      Note(
          "viewer7 is soak_stand_in, which keeps one descriptor and one thread more each "
          "minute; its playlist is not checked");
    }

    Say("broadcasting");
    const auto since = flarn_test::Clock::now();
    fanout_->Broadcast(static_cast<int>(s.length.count()) + 600);
    ASSERT_TRUE(testkit::Eventually(
        [&] {
          for (size_t j = 0; j < FlarnViewers(); j++) {
            size_t got = 0;
            for (const auto& g : fanout_->Gains(j)) got += g.at >= since;
            if (got < 2) return false;
          }
          return true;
        },
        120s))
        << "step: every viewer lists two segments of the broadcast" << fanout_->AllLogs();
    WaitSettled();
  }

  // Waits until no program's threads or descriptors have changed for kSettled (the viewers
  // have found their peers), or kSettleBound has passed; the schedule starts then, so that
  // its warm-up begins from the overlay as it stands.
  void WaitSettled() {
    std::map<std::string, std::pair<uint64_t, uint64_t>> last;
    auto since = sync::Clock::now();
    const auto bound = sync::Clock::now() + kSettleBound;
    while (sync::Clock::now() - since < kSettled) {
      if (sync::Clock::now() > bound) {
        Note(fmt::format("the programs did not settle within {} s before the schedule started",
                         std::chrono::duration_cast<Seconds>(kSettleBound).count()));
        return;
      }
      for (const auto& [name, pid] : programs_.Pids()) {
        auto u = testkit::ReadResourceUsage(pid);
        if (!u) continue;
        const std::pair<uint64_t, uint64_t> now{u->threads, u->descriptors};
        auto [it, fresh] = last.try_emplace(name, now);
        if (!fresh && it->second != now) {
          it->second = now;
          since = sync::Clock::now();
        }
      }
      std::this_thread::sleep_for(1s);
    }
  }

  // Which hostile peers this build has, and the schedule of this run.
  void DrawTheSchedule() {
    const auto programs = ParseProgramList(CORVEX_HOSTILE_PROGRAMS);
    std::map<std::string, std::vector<std::string>> listed;
    for (const auto& [surface, path] : programs) {
      listed[surface] = ListedAttacks(testkit::Run({path, "--help"}, "", true).output);
    }
    std::vector<std::string> available;
    for (const auto& k : HostileKinds()) {
      auto it = listed.find(k.surface);
      if (it == listed.end()) {
        Note(fmt::format("hostile {} skipped: this tree builds no hostile_{} (tests/hostile/{})",
                         k.name(), k.surface, k.surface));
      } else if (std::find(it->second.begin(), it->second.end(), k.attack) == it->second.end()) {
        Note(fmt::format("hostile {} skipped: hostile_{} lists no attack {} (it lists: {})",
                         k.name(), k.surface, k.attack, fmt::join(it->second, ", ")));
      } else {
        available.push_back(k.name());
        hostile_paths_[k.surface] = programs.at(k.surface);
      }
    }
    schedule_ = DrawSchedule(settings_.seed, settings_.length, available);
    run_.schedule = schedule_;
  }

  // --- watching ---

  // Waits until `until` (ms since the epoch), looking every second for programs that
  // ended unbidden.
  void WaitUntil(int64_t until) {
    for (;;) {
      CheckEnds();
      const int64_t left = until - NowMs();
      if (left <= 0 || g_interrupted) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 1000)));
    }
  }

  void CheckEnds() {
    for (const auto& [name, pid] : programs_.Pids()) {
      std::string status;
      if (!Ended(pid, &status)) continue;
      programs_.Down(name);
      AddFinding(
          "ended", name,
          fmt::format("{} ended at {} ({}), which the schedule did not do", name, Now(), status));
    }
    if (!broadcaster_down_ && !broadcaster_gone_) {
      std::string status;
      if (Ended(fanout_->broadcaster_pid(), &status)) {
        broadcaster_gone_ = true;
        AddFinding("ended", "broadcaster",
                   fmt::format("the broadcaster (ffmpeg) ended at {} ({}), which the schedule did "
                               "not do",
                               Now(), status));
      }
    }
  }

  // --- the process faults, on the test's thread ---

  void ProcessTrack() {
    for (const auto& f : schedule_.faults) {
      if (f.hostile) continue;
      WaitUntil(Ms(f.at));
      if (g_interrupted) return;
      FaultRecord rec;
      rec.kind = f.kind;
      rec.span = {NowMs(), NowMs()};
      if (const int64_t late = NowMs() - Ms(f.at); late > 5000) {
        rec.note = fmt::format("{} s late: the fault before took longer", late / 1000);
      }
      if (f.kind == kKillViewer) {
        KillViewer(f, &rec);
      } else if (f.kind == kStopViewer) {
        StopViewer(f, &rec);
      } else if (f.kind == kRestartBroadcaster) {
        RestartBroadcaster(f, &rec);
      } else if (f.kind == kInterruptViewer) {
        InterruptViewer(f, &rec);
      } else if (f.kind == kInterruptChain) {
        InterruptChainNode(f, &rec);
      }
      Say(fmt::format("{}-{} {} {} {}", At(run_.start_ms, rec.span.from),
                      At(run_.start_ms, rec.span.to), rec.kind, rec.target, rec.note));
      Record(std::move(rec));
    }
  }

  // A running viewer: one that others take their slices from when `forwarder` asks for
  // one and there is one, else any.
  std::optional<size_t> PickViewer(bool forwarder, uint64_t pick, FaultRecord* rec) {
    std::vector<size_t> running, forwarders;
    for (size_t j = 0; j < FlarnViewers(); j++)
      if (programs_.Running(ViewerName(j)) && fanout_->viewer(j).polling) running.push_back(j);
    if (running.empty()) {
      rec->note = "no viewer was running";
      return std::nullopt;
    }
    if (forwarder) {
      for (const auto& [viewer, sender] : fanout_->Senders()) {
        if (sender < 0) continue;
        const auto s = static_cast<size_t>(sender);
        if (std::find(running.begin(), running.end(), s) != running.end() &&
            std::find(forwarders.begin(), forwarders.end(), s) == forwarders.end())
          forwarders.push_back(s);
      }
      std::sort(forwarders.begin(), forwarders.end());
      if (forwarders.empty()) rec->note = "no viewer forwarded: took any";
    }
    const auto& pool = forwarders.empty() ? running : forwarders;
    return pool[pick % pool.size()];
  }

  // Starts flarn viewer j again; false (and a finding) when it did not come back.
  bool RestartViewer(size_t j) {
    fanout_->Restart(j);
    if (!fanout_->viewer(j).polling) {
      AddFinding("ended", ViewerName(j),
                 fmt::format("{} did not come back after its restart at {}", ViewerName(j), Now()));
      return false;
    }
    programs_.Up(ViewerName(j), fanout_->viewer(j).node->pid());
    return true;
  }

  // The viewer a fault on viewers takes (see PickViewer), named in its record, whose span
  // starts now; nullopt when there is none.
  std::optional<size_t> BeginViewerFault(bool forwarder, const Fault& f, FaultRecord* rec) {
    auto j = PickViewer(forwarder, f.pick, rec);
    if (!j) return std::nullopt;
    rec->target = ViewerName(*j);
    rec->span.from = NowMs();
    return j;
  }
  // The fault's span ends once its viewer has had time to list segments again; segments
  // cut meanwhile are not asked of that viewer.
  void EndViewerFault(FaultRecord* rec) {
    rec->span.to = NowMs() + kRecoveryMs;
    excused_[rec->target].push_back(rec->span);
  }

  void KillViewer(const Fault& f, FaultRecord* rec) {
    auto j = BeginViewerFault(true, f, rec);
    if (!j) return;
    programs_.Down(rec->target);
    fanout_->Kill(*j);
    WaitUntil(rec->span.from + f.length.count() * 1000);
    RestartViewer(*j);
    EndViewerFault(rec);
  }

  void StopViewer(const Fault& f, FaultRecord* rec) {
    auto j = BeginViewerFault(true, f, rec);
    if (!j) return;
    fanout_->Pause(*j);
    WaitUntil(rec->span.from + f.length.count() * 1000);
    fanout_->Resume(*j);
    fanout_->viewer(*j).polling = true;
    EndViewerFault(rec);
  }

  void RestartBroadcaster(const Fault& f, FaultRecord* rec) {
    rec->target = "broadcaster";
    rec->span.from = NowMs();
    broadcaster_down_ = true;
    fanout_->EndBroadcast();
    WaitUntil(rec->span.from + f.length.count() * 1000);
    const int64_t left = (Ms(schedule_.length) - NowMs()) / 1000;
    fanout_->Broadcast(static_cast<int>(left) + 600);
    broadcaster_down_ = false;
    rec->span.to = NowMs() + kRecoveryMs;
    everyone_excused_.push_back(rec->span);
  }

  void InterruptViewer(const Fault& f, FaultRecord* rec) {
    auto j = BeginViewerFault(false, f, rec);
    if (!j) return;
    const std::string name = rec->target;
    auto& v = fanout_->viewer(*j);
    programs_.Down(name);
    v.polling = false;
    if (!v.node->Interrupt(kEndBound)) {
      AddFinding(
          "ended", name,
          fmt::format("{} took no SIGINT within {} s at {}", name, kEndBound.count(), Now()));
    }
    const int st = v.node->WaitExit(kEndBound);
    if (st == -1) {
      AddFinding("ended", name,
                 fmt::format("{} did not end within {} s of its interrupt at {}", name,
                             kEndBound.count(), Now()));
    } else if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      AddFinding("ended", name,
                 fmt::format("{} ended with {} after its interrupt at {}", name, WaitStatusText(st),
                             Now()));
    }
    rec->note =
        fmt::format("ended in {:.1f} s", static_cast<double>(NowMs() - rec->span.from) / 1e3);
    RestartViewer(*j);
    EndViewerFault(rec);
  }

  void InterruptChainNode(const Fault& f, FaultRecord* rec) {
    const bool b = f.pick % 2 == 1;
    ombrel_test::Node& node = b ? chain_->honest() : chain_->target();
    const std::string name = b ? "chain-b" : "chain-a";
    rec->target = name;
    rec->span.from = NowMs();
    programs_.Down(name);
    const pid_t pid = node.proc->pid();
    if (!testkit::Eventually([&] { return testkit::CatchesSignal(pid, SIGINT); }, kEndBound)) {
      AddFinding(
          "ended", name,
          fmt::format("{} took no SIGINT within {} s at {}", name, kEndBound.count(), Now()));
    }
    node.proc->Signal(SIGINT);
    if (!testkit::Eventually([&] { return Ended(pid); }, kEndBound)) {
      AddFinding("ended", name,
                 fmt::format("{} did not end within {} s of its interrupt at {}", name,
                             kEndBound.count(), Now()));
      node.proc->Signal(SIGKILL);
    }
    const int st = node.proc->Wait();
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      AddFinding("ended", name,
                 fmt::format("{} ended with {} after its interrupt at {}", name, WaitStatusText(st),
                             Now()));
    }
    const int64_t ended = NowMs();
    node.Start(b ? chain_->target().Address() : "", /*rpc=*/true);
    programs_.Up(name, node.proc->pid());
    const bool linked =
        testkit::Eventually([&] { return !chain_->HonestLink().empty(); }, kRelinkBound);
    rec->note =
        fmt::format("ended in {:.1f} s; {}", static_cast<double>(ended - rec->span.from) / 1e3,
                    linked ? fmt::format("linked again {:.1f} s after its restart",
                                         static_cast<double>(NowMs() - ended) / 1e3)
                           : fmt::format("not linked again within {} s", kRelinkBound.count()));
    rec->span.to = NowMs();
  }

  // --- the hostile peers, on a thread of their own ---

  void HostileTrack(const sync::Context& ctx) {
    int index = 0;
    for (const auto& f : schedule_.faults) {
      if (!f.hostile) continue;
      index++;
      if (ctx.WaitUntil(start_ + f.at)) return;
      RunHostile(ctx, f, index);
    }
  }

  // Where a hostile peer aims, and from which namespace it runs.
  struct Aimed {
    std::string target;  // HOST:PORT
    std::string label;   // the program and the port, for the report
    const testkit::NetNamespace* ns = nullptr;
    std::vector<std::string> flags;
  };

  Aimed AimAt(const HostileKind& k, uint64_t pick, const ombrel_test::Attacker& a) {
    Aimed out;
    out.ns = &a.ns;
    const bool b = pick % 2 == 1;
    switch (k.aim) {
      case Aim::kChainNode: {
        const auto& node = b ? a.honest : a.target;
        out.target = node.host + ":7001";
        out.label = std::string(b ? "chain-b" : "chain-a") + " :7001";
        if (k.attack == "impostor") {
          const auto& claimed = b ? chain_->targetKey() : chain_->honestKey();
          out.flags = {"--claim", text::HexEncode(claimed.ToBytes())};
        } else if (k.attack == "unsolicited-replies") {
          out.flags = {"--offer", a.ip + ":7001"};
        }
        break;
      }
      case Aim::kChainVoteRelay:
        out.target = a.target.host + ":7001";
        out.label = "chain-a :7001 (chain-b's votes copied)";
        out.flags = {"--voter", chain_->honestID()};
        break;
      case Aim::kRpcPort:
        if (b) {
          out.target = "127.0.0.1:7935";
          out.label = "publisher :7935 (local)";
          out.ns = &fanout_->publisher_ns();
        } else {
          out.target = a.target.host + ":17888";
          out.label = "chain-a :17888";
        }
        break;
      case Aim::kRtmpIngest:
        out.target = "127.0.0.1:1935";
        out.label = "publisher :1935 (local)";
        out.ns = &fanout_->publisher_ns();
        break;
      case Aim::kViewerOverlay: {
        const size_t j = pick % FlarnViewers();
        out.target = viewer_ips_[j] + ":6666";
        out.label = ViewerName(j) + " :6666";
        break;
      }
      case Aim::kOwnerOverlay:
        out.target = publisher_ip_ + ":6666";
        out.label = "publisher :6666";
        break;
    }
    // The live overlay's attacks speak on the stream's topic.
    if (k.surface == "overlay") out.flags = {"--topic", fanout_->stream()};
    return out;
  }

  void RunHostile(const sync::Context& ctx, const Fault& f, int index) {
    const HostileKind* kind = nullptr;
    for (const auto& k : HostileKinds())
      if (k.name() == f.kind) kind = &k;
    if (!kind) return;
    auto attacker = chain_->NewAttacker();  // an address of its own: no other minute's cool-off
    const Aimed aimed = AimAt(*kind, f.pick, *attacker);
    const fs::path log =
        fs::absolute(settings_.report / "logs" /
                     fmt::format("hostile-{:02}-{}-{}.log", index, kind->surface, kind->attack));
    std::string cmd = fmt::format("exec '{}' --attack {} --target {} --seconds {}",
                                  hostile_paths_.at(kind->surface), kind->attack, aimed.target,
                                  kHostileMinute.count());
    for (const auto& flag : aimed.flags) cmd += " '" + flag + "'";
    cmd += " >'" + log.string() + "' 2>&1";
    FaultRecord rec;
    rec.kind = f.kind;
    rec.hostile = true;
    rec.target = aimed.label;
    rec.span.from = NowMs();
    Say(fmt::format("{} hostile {} at {}", Now(), f.kind, aimed.label));
    testkit::ChildProcess p(testkit::ChildProcess::Options{
        .argv = aimed.ns->Command({"sh", "-c", cmd}), .env = {}, .cwd = {}});
    const auto until = sync::Clock::now() + kHostileMinute + kHostileGrace;
    while (!Ended(p.pid()) && sync::Clock::now() < until && !ctx.WaitFor(1s)) {
    }
    const bool ended = Ended(p.pid());
    if (!ended) p.Signal(SIGKILL);
    const int st = p.Wait();
    rec.span.to = NowMs();
    std::string text = testkit::ReadFile(log);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const std::string last =
        text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    rec.note = last;
    if (!ended && !ctx.Done()) {
      AddFinding("schedule", "",
                 fmt::format("hostile {}: hostile_{} was still running {} s after its "
                             "minute and was ended (an attack is to stop its writes and "
                             "waits once its time is up)",
                             f.kind, kind->surface, kHostileGrace.count()));
    } else if (ended && (!WIFEXITED(st) || WEXITSTATUS(st) != 0)) {
      AddFinding("schedule", "",
                 fmt::format("hostile {}: hostile_{} ended with {}: {}", f.kind, kind->surface,
                             WaitStatusText(st), last));
    }
    Say(fmt::format("{} hostile {} done: {}", Now(), f.kind, last));
    Record(std::move(rec));
  }

  // --- the chain's votes, on a thread of their own ---

  void VoteTrack(const sync::Context& ctx) {
    while (!ctx.WaitFor(kVoteEvery)) {
      VoteRound r;
      r.from = NowMs();
      r.counted = chain_->HonestVoteForwarded(kVoteBound, &r.why);
      r.to = NowMs();
      std::lock_guard lock(mu_);
      votes_.push_back(std::move(r));
    }
  }

  // --- the end ---

  // The tracks have ended: what they recorded is this thread's alone.
  void Finish() {
    run_.series = std::move(sampler_.series());
    run_.load = std::move(sampler_.load());
    run_.processes = programs_.Processes();
    run_.baseline = {Ms(schedule_.warmup) - kLevelSpanMs, Ms(schedule_.warmup)};
    run_.end = {run_.end_ms - kLevelSpanMs, run_.end_ms};
    std::sort(run_.faults.begin(), run_.faults.end(),
              [](const FaultRecord& x, const FaultRecord& y) { return x.span.from < y.span.from; });
    CopyChainLogs();
    // A run interrupted before its warm-up ended has no levels to compare and may not have
    // cut a segment or asked for a vote yet: only how its programs ended is checked.
    if (g_interrupted && run_.end_ms < Ms(schedule_.warmup)) {
      Note(
          "interrupted before the warm-up ended: segments, the chain and the levels are not "
          "checked");
    } else {
      CheckSegments();
      CheckChain();
      std::vector<HostileWindow> windows;
      for (const auto& f : run_.faults)
        if (f.hostile) windows.push_back({f.kind, f.span});
      auto figures = CheckGrowth(run_.series, run_.baseline, run_.end);
      for (auto& f : CheckHostile(run_.series, run_.baseline, windows)) figures.push_back(f);
      for (auto& f : figures) {
        Say("FAILED " + f.check + ": " + f.text);
        run_.findings.push_back(std::move(f));
      }
    }

    WriteData(settings_.report, run_);
    auto plots =
        testkit::Run({"/usr/bin/python3", SOAK_PLOT_SCRIPT, settings_.report.string()}, "", true);
    if (plots.exit_code == 0) {
      std::istringstream lines(plots.output);
      for (std::string line; std::getline(lines, line);)
        if (line.ends_with(".png")) run_.plots.push_back(line);
    } else {
      run_.plot_note = "plot.py failed: " + plots.output;
    }
    WriteSummary(settings_.report, run_);
    for (const auto& f : run_.findings) ADD_FAILURE() << f.check << ": " << f.text;
    Say(fmt::format("{}: {} finding(s); the report is {}",
                    run_.findings.empty() ? "passed" : "FAILED", run_.findings.size(),
                    fs::absolute(settings_.report / "summary.md").string()));
  }

  void CopyChainLogs() {
    const fs::path dir = chain_->target().dir.parent_path();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string file = e.path().filename().string();
      for (const auto& [prefix, name] :
           {std::pair{"target.log.", "chain-a"}, {"honest.log.", "chain-b"}}) {
        if (file.rfind(prefix, 0) == 0) {
          fs::copy_file(e.path(),
                        settings_.report / "logs" /
                            (name + std::string(".") + file.substr(std::strlen(prefix)) + ".log"),
                        fs::copy_options::overwrite_existing, ec);
        }
      }
    }
  }

  void CheckSegments() {
    const fs::path logs = settings_.report / "logs";
    const auto cuts = ParseCuts(testkit::ReadFile(logs / "publisher.log"));
    if (cuts.empty())
      AddFinding("segments", "publisher", "the publisher's log shows no segment cut");
    std::vector<HostileWindow> hostile;
    for (const auto& f : run_.faults)
      if (f.hostile) hostile.push_back({f.kind, f.span});
    for (size_t j = 0; j < FlarnViewers(); j++) {
      const std::string name = ViewerName(j);
      std::vector<SegmentLine> received;
      for (int k = 0; k < fanout_->viewer(j).starts; k++) {
        const fs::path file =
            logs / (k == 0 ? name + ".log" : name + "." + std::to_string(k) + ".log");
        std::error_code ec;
        if (!fs::exists(file, ec)) continue;
        auto more = ParseReceived(testkit::ReadFile(file));
        received.insert(received.end(), more.begin(), more.end());
      }
      std::vector<Span> excused = everyone_excused_;
      excused.insert(excused.end(), excused_[name].begin(), excused_[name].end());
      const Coverage c =
          CoverageOf(cuts, received, {run_.start_ms, run_.end_ms - kLastCutMs}, excused);
      std::lock_guard lock(mu_);
      run_.coverage[name] = c;
      for (auto& f : run_.faults) f.seen[name] = CoverageOf(cuts, received, f.span);
      if (c.missing.empty()) continue;
      std::string which;
      for (size_t m = 0; m < c.missing.size() && m < 3; m++) {
        const auto& cut = c.missing[m];
        std::string during;
        for (const auto& w : hostile)
          if (w.span.Holds(cut.ms)) during = ", during hostile " + w.name;
        which += fmt::format("{}{} (#{}, cut at {}{})", m ? "; " : "", cut.name, cut.seq,
                             At(run_.start_ms, cut.ms), during);
      }
      run_.findings.push_back({"segments", name,
                               fmt::format("{}'s playlist lacks {} of the {} segments cut outside "
                                           "its faults: {}",
                                           name, c.missing.size(), c.due, which)});
      Say("FAILED segments: " + run_.findings.back().text);
    }
  }

  void CheckChain() {
    const bool linked = !chain_->HonestLink().empty();
    if (!linked) AddFinding("chain", "chain-a", "chain-a and chain-b are not linked at the end");
    std::lock_guard lock(mu_);
    size_t counted = 0;
    const VoteRound* last_minute = nullptr;
    for (const auto& v : votes_) {
      counted += v.counted;
      if (v.from >= run_.end_ms - 60'000 && (!last_minute || v.counted)) last_minute = &v;
    }
    run_.chain = fmt::format("the driver asked for {} votes; {} were counted and forwarded",
                             votes_.size(), counted);
    if (!last_minute || !last_minute->counted) {
      run_.findings.push_back(
          {"chain", "chain-a",
           last_minute
               ? "chain-b's vote of the last minute was not counted at chain-a: " + last_minute->why
               : std::string("no vote was asked for in the last minute")});
      Say("FAILED chain: " + run_.findings.back().text);
    }
  }

  Settings settings_;
  Schedule schedule_;
  RunRecord run_;  // under mu_ once the tracks run
  std::mutex mu_;
  std::vector<VoteRound> votes_;  // under mu_
  testkit::TempDir root_;
  std::optional<testkit::ScopedEnv> logs_env_;
  std::unique_ptr<Fanout> fanout_;
  std::unique_ptr<ombrel_test::HostileNetwork> chain_;
  int driver_log_ = -1;  // the driver's lines
  std::unique_ptr<testkit::NetNamespace> stand_in_ns_;
  std::unique_ptr<testkit::ChildProcess> stand_in_;
  std::vector<std::string> viewer_ips_;
  std::string publisher_ip_;
  std::map<std::string, std::string> hostile_paths_;
  // The spans a viewer is excused from: the faults aimed at it; and at every viewer.
  std::map<std::string, std::vector<Span>> excused_;
  std::vector<Span> everyone_excused_;
  bool broadcaster_down_ = false, broadcaster_gone_ = false;
  sync::TimePoint start_;
  Programs programs_;
  Sampler sampler_;
  sync::CancelFunc cancel_;
  sync::TaskGroup tracks_;  // last: joined first
};

TEST(Soak, AHostileWeekCompressed) {
  struct sigaction on_interrupt {};
  on_interrupt.sa_handler = OnInterrupt;
  sigemptyset(&on_interrupt.sa_mask);
  ::sigaction(SIGINT, &on_interrupt, nullptr);
  ::sigaction(SIGTERM, &on_interrupt, nullptr);
  Soak soak(ReadSettings());
  soak.Run();
}

}  // namespace
}  // namespace corvex::soak
