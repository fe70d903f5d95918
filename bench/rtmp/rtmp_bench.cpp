// Chunk-layer parsing throughput of a recorded 60-second publish, next to memcpy of the
// same bytes, measured in one run.
//
// At start the benchmark records what ffmpeg sends when it publishes 60 seconds of test
// video (640x360, 30 fps, 2-second GOP) and AAC audio to our session runner on 127.0.0.1
// (encoded as fast as it goes, the recording is of the stream, not of the clock). The
// recording after the handshake is then parsed from memory: the command phase, then every
// message read to the end. The last line prints parse / memcpy bandwidth, from one row
// that runs the two in alternating slices.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/alternate.h"
#include "bench/common/times_reporter.h"
#include "platform/net/mem_stream.h"
#include "platform/net/tcp.h"
#include "platform/testkit/testkit.h"
#include "relay/media/rtmp/conn.h"
#include "relay/media/rtmp/conn_server.h"
#include "relay/media/rtmp/log.h"
#include "relay/media/rtmp/session.h"

namespace rtmp = corvex::relay::media::rtmp;
namespace net = corvex::net;

namespace {

// Keeps a copy of every byte read from the wrapped stream.
class TeeStream : public net::Connection {
 public:
  explicit TeeStream(net::Connection* s) : s_(s) {}
  corvex::Expected<size_t> Read(std::span<uint8_t> out) override {
    auto got = s_->Read(out);
    if (got) seen.insert(seen.end(), out.begin(), out.begin() + *got);
    return got;
  }
  corvex::Status Write(std::span<const uint8_t> data) override { return s_->Write(data); }
  void SetDeadline(std::optional<net::Clock::time_point> t) override { s_->SetDeadline(t); }
  void Close() override { s_->Close(); }
  std::string RemoteAddr() const override { return s_->RemoteAddr(); }
  std::string LocalAddr() const override { return s_->LocalAddr(); }
  std::vector<uint8_t> seen;

 private:
  net::Connection* s_;
};

std::vector<uint8_t>& Recording() {
  static std::vector<uint8_t> rec;
  return rec;
}
size_t g_messages = 0;

bool Record() {
  if (!corvex::testkit::HaveProgram("ffmpeg")) return false;
  auto l = net::TcpListener::Listen(net::Endpoint{"127.0.0.1", 0});
  if (!l) return false;
  std::vector<uint8_t> seen;
  std::jthread server([&] {
    auto c = (*l)->Accept();
    if (!c) return;
    TeeStream tee(c->get());
    rtmp::RunSession(&tee, {});
    seen = std::move(tee.seen);
  });
  std::string url = "rtmp://127.0.0.1:" + std::to_string((*l)->addr().port) + "/live/bench";
  auto r =
      corvex::testkit::Run({"ffmpeg",  "-hide_banner", "-loglevel", "error",
                            "-f",      "lavfi",        "-i",        "testsrc2=size=640x360:rate=30",
                            "-f",      "lavfi",        "-i",        "sine=f=440:sample_rate=44100",
                            "-t",      "60",           "-c:v",      "libx264",
                            "-preset", "ultrafast",    "-g",        "60",
                            "-b:v",    "2M",           "-c:a",      "aac",
                            "-f",      "flv",          url},
                           "", true);
  server.join();
  if (r.exit_code != 0 || seen.size() <= 3073) {
    std::fprintf(stderr, "recording failed: %s\n", r.output.c_str());
    return false;
  }
  Recording().assign(seen.begin() + 3073, seen.end());  // after C0, C1 and C2
  return true;
}

// Parses the whole recording once: the command phase, then every message.
size_t ParseOnce(bool* ok) {
  const auto& rec = Recording();
  net::MemStream in(rec);
  rtmp::Conn conn(&in, 4096);
  rtmp::ConnServer server(&conn);
  *ok = static_cast<bool>(server.ReadMsg());
  rtmp::ChunkStream cs;
  size_t msgs = 0;
  while (server.Read(&cs)) msgs++;
  benchmark::DoNotOptimize(cs);
  return msgs;
}

void BM_ChunkParse(benchmark::State& st) {
  const auto& rec = Recording();
  size_t msgs = 0;
  bool ok = true;
  for (auto _ : st) msgs = ParseOnce(&ok);
  if (!ok) st.SkipWithError("command phase failed");
  g_messages = msgs;
  st.counters["messages"] = static_cast<double>(msgs);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * rec.size()));
}

void BM_Memcpy(benchmark::State& st) {
  const auto& rec = Recording();
  std::vector<uint8_t> dst(rec.size());
  for (auto _ : st) {
    std::memcpy(dst.data(), rec.data(), rec.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * rec.size()));
}

// Parsing (side A) and memcpy of the same bytes (side B) in alternating slices.
void BM_ParseVsMemcpy(benchmark::State& st) {
  const auto& rec = Recording();
  std::vector<uint8_t> dst(rec.size());
  bool ok = true;
  corvex::bench::Alternate(
      st, [&] { ParseOnce(&ok); },
      [&] {
        std::memcpy(dst.data(), rec.data(), rec.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
      });
  if (!ok) st.SkipWithError("command phase failed");
}

}  // namespace

int main(int argc, char** argv) {
  rtmp::SetLogSink([](corvex::relay::media::log::Level, std::string_view) {});
  if (!Record()) {
    std::printf("rtmp: ffmpeg could not record a publish; nothing measured\n");
    return 0;
  }
  benchmark::RegisterBenchmark("BM_ChunkParse", BM_ChunkParse);
  benchmark::RegisterBenchmark("BM_Memcpy", BM_Memcpy);
  benchmark::RegisterBenchmark("BM_ParseVsMemcpy", BM_ParseVsMemcpy)->MinTime(2.0);
  return corvex::bench::RunAndReport(argc, argv, [](const corvex::bench::TimesReporter& t) {
    auto parse_ns = t.Counter("BM_ParseVsMemcpy/min_time:2.000", "a_ns");
    auto copy_ns = t.Counter("BM_ParseVsMemcpy/min_time:2.000", "b_ns");
    if (!parse_ns || !copy_ns) return;
    const double bytes = static_cast<double>(Recording().size());
    std::printf(
        "rtmp: recorded publish %zu bytes, %zu messages; chunk parse %.1f MB/s, "
        "memcpy %.1f MB/s, parse/memcpy = %.4f\n",
        Recording().size(), g_messages, bytes / *parse_ns * 1e3, bytes / *copy_ns * 1e3,
        *copy_ns / *parse_ns);
  });
}
