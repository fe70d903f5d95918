// FLV to MPEG-TS segments: the HLS segmenter against `ffmpeg -c copy -f hls` on the same
// 60-second 6 Mbit/s file, in the same run.
//
// Both sides run as a process of their own and are charged their whole-process CPU
// time (user + system, from wait4): ffmpeg reads the FLV and writes its segments; our
// child (this binary, re-run with --segment) reads the FLV, hands every message to a
// Source and writes each segment it hands out. The two run in turn, five times each. The
// target is less CPU than ffmpeg; the ratio printed at the end is ours / ffmpeg's
// (medians), whatever it is.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bench/common/times_reporter.h"
#include "platform/testkit/testkit.h"
#include "relay/media/flv/demuxer.h"
#include "relay/media/hls/flv_reader_test_util.h"
#include "relay/media/hls/source.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace corvex::relay::media;

std::string g_self;
fs::path g_dir;
fs::path g_flv;
std::vector<double> g_ours, g_ffmpeg;

// Runs argv as a child and returns its CPU seconds (user + system), or -1.
double ChildCpu(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// The child: FLV file in, segment files out. Messages are handed in as an RTMP reader
// would, but paced so that the queue never reaches the drop pass: every 256 messages
// the feeder waits until the sending task has caught up.
int SegmentChild(const std::string& flv, const std::string& out_dir) {
  hls::testutil::FlvStream in(flv);
  if (!in.ok()) return 2;
  std::mutex mu;
  std::condition_variable cv;
  size_t barriers_seen = 0;
  int segments = 0;
  auto src = hls::Source::NewSource(
      av::Info{"live/bench", "", "bench", false},
      [&](hls::TSItem item) {
        std::ofstream o(out_dir + "/" + std::to_string(item.SeqNum) + ".ts", std::ios::binary);
        o.write(reinterpret_cast<const char*>(item.Data.data()),
                static_cast<std::streamsize>(item.Data.size()));
        segments++;
      },
      [] {},
      [&](corvex::relay::media::log::Level, std::string_view line) {
        if (line != "no support video codec") return;
        std::lock_guard<std::mutex> l(mu);
        barriers_seen++;
        cv.notify_all();
      });
  av::Packet barrier;
  barrier.IsVideo = true;
  barrier.Data = av::SharedBytes(std::vector<uint8_t>{0x22, 1, 0, 0, 0});
  (void)flv::Demuxer().DemuxH(barrier);
  size_t n = 0, barriers = 0;
  auto wait = [&] {
    (void)src->Write(barrier);
    barriers++;
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return barriers_seen >= barriers; });
  };
  av::Packet p;
  while (in.Next(p)) {
    if (!src->Write(p)) return 3;
    if (++n % 256 == 0) wait();
  }
  wait();
  src->Close(corvex::Error());
  src.reset();
  return segments > 0 ? 0 : 4;
}

// One side's run on the input: its whole-process CPU seconds, or below 0 on failure.
double RunOurs() {
  fs::path out = g_dir / "ours";
  fs::remove_all(out);
  fs::create_directories(out);
  return ChildCpu({g_self, "--segment", g_flv.string(), out.string()});
}
double RunFfmpeg() {
  fs::path out = g_dir / "ffmpeg";
  fs::remove_all(out);
  fs::create_directories(out);
  return ChildCpu({"ffmpeg", "-v", "error", "-nostdin", "-i", g_flv.string(), "-c", "copy", "-f",
                   "hls", "-hls_time", "3", "-hls_list_size", "0", (out / "index.m3u8").string()});
}

// Each iteration runs our segmenter, then ffmpeg (A, B, A, B, ...), so that load from
// elsewhere weighs on both alike; the iteration's time is the two CPU times together.
void BM_SegmenterVsFfmpeg(benchmark::State& state) {
  for (auto _ : state) {
    const double ours = RunOurs();
    if (ours < 0) {
      state.SkipWithError("segmenter child failed");
      return;
    }
    const double theirs = RunFfmpeg();
    if (theirs < 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    g_ours.push_back(ours);
    g_ffmpeg.push_back(theirs);
    state.SetIterationTime(ours + theirs);
  }
  state.counters["ours_cpu_s"] = *std::min_element(g_ours.begin(), g_ours.end());
  state.counters["ffmpeg_cpu_s"] = *std::min_element(g_ffmpeg.begin(), g_ffmpeg.end());
}

BENCHMARK(BM_SegmenterVsFfmpeg)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--segment") return SegmentChild(argv[2], argv[3]);
  g_self = fs::canonical("/proc/self/exe").string();
  corvex::testkit::TempDir dir;
  g_dir = dir.path();
  g_flv = g_dir / "in.flv";
  // 60 s of 720p30 with noise (so the encoder really spends the bits), 6 Mbit/s video,
  // AAC audio, a key frame every 2 s.
  auto r = corvex::testkit::Run({"ffmpeg",
                                 "-v",
                                 "error",
                                 "-y",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "testsrc2=size=1280x720:rate=30,noise=alls=12:allf=t",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "sine=frequency=440:sample_rate=44100",
                                 "-t",
                                 "60",
                                 "-c:v",
                                 "libx264",
                                 "-preset",
                                 "ultrafast",
                                 "-b:v",
                                 "6M",
                                 "-maxrate",
                                 "6M",
                                 "-bufsize",
                                 "12M",
                                 "-g",
                                 "60",
                                 "-keyint_min",
                                 "60",
                                 "-sc_threshold",
                                 "0",
                                 "-pix_fmt",
                                 "yuv420p",
                                 "-c:a",
                                 "aac",
                                 "-b:a",
                                 "128k",
                                 "-f",
                                 "flv",
                                 g_flv.string()},
                                "", true);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "making the input failed: %s\n", r.output.c_str());
    return 1;
  }
  const double mbit = fs::file_size(g_flv) * 8 / 60.0 / 1e6;
  std::printf("input: 60 s, %.2f Mbit/s FLV (%ju bytes)\n", mbit,
              static_cast<uintmax_t>(fs::file_size(g_flv)));

  return corvex::bench::RunAndReport(argc, argv, [](const corvex::bench::TimesReporter&) {
    if (g_ours.empty() || g_ffmpeg.empty()) return;
    // Medians, so that one disturbed run does not decide.
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const double ours = median(g_ours), theirs = median(g_ffmpeg);
    std::printf(
        "segmenter CPU %.3f s vs ffmpeg -c copy -f hls %.3f s: ratio %.3f (target < 1: %s)\n", ours,
        theirs, ours / theirs, ours < theirs ? "met" : "not met");
  });
}
