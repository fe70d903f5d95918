// A whole transcode job (reports to the fake video API, download, key request, probe,
// encoding with the progress feed, upload, clean-up) against the commands the job must run,
// bare: a shell script with the job's own probe and encoder command lines, on the same
// source, after the same key files are written (its progress feed read by a listener like
// the job's). Side by side in rounds of one of each, the side that goes first changing from
// round to round: job, bare, bare, job, job, ... Each side's wall times are kept and their
// medians compared. Target: the job's overhead is at most 2% (ratio <= 1.02).
//
// Needs node, sh, ffmpeg and ffprobe; a 20-second 640x360 source is made at start.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "bench/common/target.h"
#include "bench/common/times_reporter.h"
#include "platform/ffmpeg/runner.h"
#include "platform/net/tcp.h"
#include "platform/testkit/testkit.h"
#include "worker/kessik/client/fake_video_api_test_util.h"
#include "worker/kessik/encoder/command_lines.h"
#include "worker/kessik/encoder/encoder.h"
#include "worker/kessik/encoder/key_files.h"
#include "worker/kessik/encoder/progress_listener.h"

namespace {

using namespace corvex;
using namespace corvex::worker::kessik;
using Clock = std::chrono::steady_clock;

constexpr char kAddr[] = "0x2E833968E5bB786Ae419c4d13189fB081Cc43bab";

std::vector<double> g_job, g_bare;

std::string FreePort() {
  auto l = net::TcpListener::Listen({"127.0.0.1", 0});
  return l ? std::to_string((*l)->addr().port) : "0";
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One POSIX shell word holding `arg` as it stands.
std::string ShellWord(const std::string& arg) {
  std::string w = "'";
  for (char c : arg) w += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return w + "'";
}

std::string ShellLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + ShellWord(a);
  return line;
}

void BM_JobVsBareEncoder(benchmark::State& st) {
  testkit::TempDir dir;
  const auto source = dir.path() / "source.mp4";
  auto made = testkit::Run(
      {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=30:duration=20",
       "-f", "lavfi", "-i", "sine=frequency=440:duration=20", "-c:v", "libx264", "-preset",
       "ultrafast", "-c:a", "aac", "-shortest", source.string()},
      "", true);
  if (made.exit_code != 0) {
    st.SkipWithError(("cannot make the source: " + made.output).c_str());
    return;
  }
  client::FakeVideoApi api(dir.path() / "uploads");
  if (!api.ok()) {
    st.SkipWithError("the fake video API did not start");
    return;
  }
  api.Serve("/source.mp4", source);
  const client::DRMKey key{.VideoID = "vid-1",
                           .Key = "00112233445566778899aabbccddeeff",
                           .IV = "0f0e0d0c0b0a09080706050403020100"};
  api.Reply(
      "/key", 200,
      nlohmann::json{{"drm_keys", {{{"video_id", key.VideoID}, {"key", key.Key}, {"iv", key.IV}}}}}
          .dump(),
      0);
  client::KvarnClient kvarn(api.Urls());
  encoder::EncoderConfig config;
  config.data_path = (dir.path() / "data").string();
  config.progress_port = FreePort();
  encoder::Encoder enc(kAddr, &kvarn, config);

  // The bare side: the job's own probe and encoder command lines (progress feed included,
  // read by a listener like the job's on a port of its own, and the key-info file), run by
  // the shell, into a folder of its own.
  auto rates = client::GetResolutionInfo(720);
  const std::string bare_dir = (dir.path() / "bare").string();
  const std::string bare_port = FreePort();
  auto options = encoder::JobEncoderOptions(*rates, "http://127.0.0.1:" + bare_port,
                                            encoder::SegmentPattern(bare_dir, 720));
  options.push_back("-hls_key_info_file");
  options.push_back((std::filesystem::path(bare_dir) / "keyinfo").string());
  const auto script = dir.path() / "bare.sh";
  {
    std::ofstream out(script);
    out << "set -e\n"
        << ShellLine(encoder::ProbeArgv("ffprobe", source.string())) << " >/dev/null\n"
        << ShellLine(encoder::EncoderArgv("ffmpeg", source.string(), options,
                                          encoder::PlaylistPath(bare_dir, 720)))
        << " </dev/null >/dev/null 2>&1\n";
    if (!out.flush()) {
      st.SkipWithError("cannot write the bare script");
      return;
    }
  }

  // Each side's wall time, or the error that ended it.
  int n = 0;
  auto run_job = [&]() -> Expected<double> {
    client::KvarnResponse job;
    job.JobID = "bench-" + std::to_string(n++);
    job.SourceUri = api.base() + "/source.mp4";
    job.Resolution = 720;
    job.Encrypt = true;
    auto t0 = Clock::now();
    Error err = enc.EncodeVideoJob(job, nullptr);
    auto t1 = Clock::now();
    if (err) return Fail(err);
    api.Clear();
    return Seconds(t1 - t0);
  };
  auto run_bare = [&]() -> Expected<double> {
    std::filesystem::remove_all(bare_dir);
    std::filesystem::create_directories(bare_dir);
    auto listener = encoder::ProgressListener::Open(bare_port, 20.0, [](double) {});
    if (!listener) return Fail(listener.error());
    auto t0 = Clock::now();
    auto files = encoder::WriteKeyFiles(bare_dir, key, kvarn.urls().KvarnDispatcherDRMKEYUrl);
    if (!files) return Fail(files.error());
    auto bare = ffmpeg::RunEncoder({"sh", script.string()});
    (*listener)->Close();
    auto t1 = Clock::now();
    if (!bare) return Fail(bare.error());
    return Seconds(t1 - t0);
  };

  int round = 0;
  for (auto _ : st) {
    // The side that goes first changes from round to round.
    const bool job_first = round++ % 2 == 0;
    auto first = job_first ? run_job() : run_bare();
    auto second = first ? (job_first ? run_bare() : run_job()) : first;
    if (!first || !second) {
      st.SkipWithError((!first ? first : second).error().message().c_str());
      return;
    }
    g_job.push_back(job_first ? *first : *second);
    g_bare.push_back(job_first ? *second : *first);
  }
}
BENCHMARK(BM_JobVsBareEncoder)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return corvex::bench::RunAndReport(argc, argv, [](const corvex::bench::TimesReporter&) {
    if (g_job.empty() || g_bare.size() != g_job.size()) return;
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    for (size_t i = 0; i < g_job.size(); i++)
      std::printf("round %zu (%s first): job %.3f s, bare %.3f s\n", i + 1,
                  i % 2 == 0 ? "job" : "bare", g_job[i], g_bare[i]);
    const double job = median(g_job), bare = median(g_bare);
    const double ratio = job / bare;
    std::printf("transcode job %.3f s vs bare ffmpeg %.3f s (medians of %zu, alternated)\n", job,
                bare, g_job.size());
    corvex::bench::PrintTarget("transcode job / bare commands", ratio, corvex::bench::AtMost(1.02));
  });
}
