// The segmenter against real streams: FLV files made by ffmpeg at test time go through
// a Source; ffmpeg and ffprobe then judge the segments it hands out.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "platform/testkit/testkit.h"
#include "relay/media/av/writer.h"
#include "relay/media/flv/demuxer.h"
#include "relay/media/flv/tag.h"
#include "relay/media/hls/collector_test_util.h"
#include "relay/media/hls/flv_reader_test_util.h"
#include "relay/media/hls/source.h"
#include "relay/media/hls/ts_inspect_test_util.h"
#include "relay/media/parser/codec_parser.h"

namespace corvex::relay::media::hls {
namespace {

namespace fs = std::filesystem;
using corvex::testkit::ReadFile;
using RunResult = corvex::testkit::CommandResult;
RunResult Cmd(const std::vector<std::string>& argv, bool merge = false) {
  return corvex::testkit::Run(argv, "", merge);
}
using corvex::testkit::TempDir;
using corvex::testkit::WriteFile;

// Source inputs: 9 s, 30 fps H.264 with a key frame every 2 s and B-frames (so PTS and
// DTS differ), AAC at 44.1 kHz; plus video-only and audio-only variants.
struct Inputs {
  TempDir dir;
  fs::path av, video, audio;
  bool ok = false;
};

Inputs* g_inputs = nullptr;

class SegmenterFfmpegTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!corvex::testkit::HaveProgram("ffmpeg") || !corvex::testkit::HaveProgram("ffprobe")) {
      return;
    }
    g_inputs = new Inputs;
    auto& in = *g_inputs;
    in.av = in.dir.path() / "av.flv";
    in.video = in.dir.path() / "video.flv";
    in.audio = in.dir.path() / "audio.flv";
    const std::vector<std::string> video_src = {"-f", "lavfi", "-i",
                                                "testsrc2=size=320x240:rate=30"};
    const std::vector<std::string> audio_src = {"-f", "lavfi", "-i",
                                                "sine=frequency=440:sample_rate=44100"};
    const std::vector<std::string> venc = {
        "-c:v",     "libx264", "-preset",      "veryfast",
        "-pix_fmt", "yuv420p", "-x264-params", "keyint=60:min-keyint=60:scenecut=0:bframes=2"};
    const std::vector<std::string> aenc = {"-c:a", "aac", "-b:a", "64k"};
    auto make = [](std::vector<std::vector<std::string>> parts, const fs::path& out) {
      std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
      for (auto& p : parts) argv.insert(argv.end(), p.begin(), p.end());
      for (auto a : {"-t", "9", "-f", "flv"}) argv.push_back(a);
      argv.push_back(out.string());
      auto r = Cmd(argv, true);
      EXPECT_EQ(r.exit_code, 0) << r.output;
      return r.exit_code == 0;
    };
    in.ok = make({video_src, audio_src, venc, aenc}, in.av) && make({video_src, venc}, in.video) &&
            make({audio_src, aenc}, in.audio);
  }
  static void TearDownTestSuite() {
    delete g_inputs;
    g_inputs = nullptr;
  }
  void SetUp() override {
    if (!g_inputs) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    ASSERT_TRUE(g_inputs->ok);
  }
};

std::vector<av::Packet> ReadPackets(const fs::path& file) {
  auto packets = testutil::ReadFlv(ReadFile(file));
  EXPECT_TRUE(packets) << packets.error().message();
  return packets ? *packets : std::vector<av::Packet>{};
}

// What the cutting rule implies for a packet list, worked out here on its own: the
// durations of the segments (the last one ends with the input) and the key frames (video
// packet indexes) that open them.
struct Plan {
  std::vector<int64_t> durations;
  std::vector<size_t> openers;  // index among video frames (sequence headers excluded)
};

Plan PlanCuts(const std::vector<av::Packet>& packets) {
  Plan plan;
  bool open = false, have_first = false;
  int64_t first = 0, last = 0;
  size_t frame = 0;
  for (const auto& p : packets) {
    if (p.IsMetadata) continue;
    bool key = false;
    if (p.IsVideo) {
      const auto* h = p.VideoHeader();
      if (h->IsSeq()) continue;
      if (p.Data.size() >= 2 && p.Data.data()[1] == 2) continue;  // end of sequence
      key = h->IsKeyFrame();
    } else if (p.AudioHeader()->AACPacketType() == 0) {
      continue;
    }
    if (key) {
      if (!open) {
        open = true;
        plan.openers.push_back(frame);
      } else if (last - first >= 3000) {
        plan.durations.push_back(last - first);
        plan.openers.push_back(frame);
        have_first = false;
      }
    }
    if (p.IsVideo) frame++;
    if (!open) continue;
    if (!have_first) {
      first = p.TimeStamp;
      have_first = true;
    }
    last = p.TimeStamp;
  }
  if (open && have_first) plan.durations.push_back(last - first);  // handed out at the close
  return plan;
}

// Feeds every packet in, pausing now and then so that the queue never reaches the drop
// pass (that is tested on its own), closes the source and collects the segments.
std::vector<TSItem> Segment(const std::vector<av::Packet>& packets) {
  testutil::Collector col;
  auto src = col.Start("live/test");
  size_t n = 0, barriers = 0;
  auto barrier = [&] {
    av::Packet b;  // an unsupported codec: logged once every packet before it is handled
    b.IsVideo = true;
    b.Data = av::SharedBytes(std::vector<uint8_t>{0x22, 1, 0, 0, 0});
    EXPECT_TRUE(flv::Demuxer().DemuxH(b));
    EXPECT_TRUE(src->Write(b));
    EXPECT_TRUE(col.WaitLog("no support video codec", ++barriers));
  };
  for (const auto& p : packets) {
    EXPECT_TRUE(src->Write(p));
    if (++n % 200 == 0) barrier();
  }
  barrier();
  src->Close(Error());
  src.reset();
  return col.Items();
}

std::vector<std::string> Md5Column(const std::string& framemd5) {
  std::vector<std::string> out;
  std::istringstream in(framemd5);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line.substr(line.rfind(',') + 1));
  }
  return out;
}

std::string Probe(const fs::path& file, const std::string& entries,
                  const std::string& streams = "") {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  if (!streams.empty()) {
    argv.push_back("-select_streams");
    argv.push_back(streams);
  }
  for (auto a : {"-show_entries", entries.c_str(), "-of", "csv=p=0"}) argv.push_back(a);
  argv.push_back(file.string());
  auto r = Cmd(argv);
  EXPECT_EQ(r.exit_code, 0);
  return r.output;
}

// The streams ffprobe finds in a file, one line each (it lists a program's streams twice).
std::string StreamsOf(const fs::path& file, const std::string& entries) {
  std::istringstream in(Probe(file, "stream=" + entries));
  std::set<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.insert(line);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST_F(SegmenterFfmpegTest, AudioAndVideo) {
  auto packets = ReadPackets(g_inputs->av);
  Plan plan = PlanCuts(packets);
  // Key frames at 0, 2, 4, 6, 8 s: cuts at 4 and 8 s, and the last second at the close.
  ASSERT_EQ(plan.durations.size(), 3u);
  auto items = Segment(packets);
  ASSERT_EQ(items.size(), plan.durations.size());

  auto src_md5 = Md5Column(Cmd({"ffmpeg", "-v", "error", "-i", g_inputs->av.string(), "-map", "0:v",
                                "-f", "framemd5", "-"})
                               .output);
  ASSERT_GT(src_md5.size(), 200u);
  TempDir out;
  for (size_t k = 0; k < items.size(); k++) {
    SCOPED_TRACE(k);
    const auto& item = items[k];
    EXPECT_EQ(item.SeqNum, static_cast<int>(k + 1));
    EXPECT_EQ(item.Duration, plan.durations[k]);
    const bool last = k + 1 == items.size();
    // 4 s at 30 fps, and the 1 s left at the end.
    const size_t frames = last ? 30 : 120;
    EXPECT_GE(item.Duration, last ? 967 : 3967);
    EXPECT_LT(item.Duration, last ? 1100 : 4000);  // the last audio runs past the video

    // The program table of mixed streams, as it has always been: H.264 on 0x100 with the
    // PCR, AAC on 0x101.
    EXPECT_EQ(corvex::testkit::ToHex(
                  std::string(item.Data.begin() + 188 + 4, item.Data.begin() + 188 + 31)),
              "0002b0170001c10000e100f0001be100f0000fe101f0002f44b99b");
    // PAT, PMT, then the key frame with its PCR.
    auto seg = testutil::InspectTs(item.Data);
    ASSERT_EQ(seg.error, "");
    ASSERT_GE(seg.packets.size(), 3u);
    EXPECT_EQ(seg.packets[0].pid, 0);
    EXPECT_EQ(seg.packets[1].pid, 0x1001);
    EXPECT_EQ(seg.packets[2].pid, 0x100);
    EXPECT_TRUE(seg.packets[2].pusi);
    EXPECT_TRUE(seg.packets[2].random_access);
    ASSERT_TRUE(seg.packets[2].pcr_base.has_value());
    ASSERT_FALSE(seg.pes.empty());
    const auto& key = seg.pes[0].payload;
    const std::string idr_start("\x00\x00\x00\x01\x65", 5);
    EXPECT_NE(std::string(key.begin(), key.end()).find(idr_start), std::string::npos);
    EXPECT_EQ(*seg.packets[2].pcr_base, *seg.pes[0].dts);  // B-frames: DTS is present

    fs::path file = out.path() / ("seg" + std::to_string(k) + ".ts");
    WriteFile(file, std::string(item.Data.begin(), item.Data.end()));
    // ffmpeg decodes it without a word.
    auto dec = Cmd({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"}, true);
    EXPECT_EQ(dec.exit_code, 0);
    EXPECT_EQ(dec.output, "");

    // The video spans key frame to key frame, or to the end of the input.
    double vdur = std::stod(Probe(file, "stream=duration", "v:0"));
    EXPECT_NEAR(vdur, frames / 30.0, 0.001) << Probe(file, "stream=duration", "v:0");
    double fdur = std::stod(Probe(file, "format=duration"));
    EXPECT_NEAR(fdur, (item.Duration + 33) / 1000.0, 0.06);

    // The decoded frames are the source's, from the opening key frame on.
    auto md5 = Md5Column(
        Cmd({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:v", "-f", "framemd5", "-"})
            .output);
    ASSERT_EQ(md5.size(), frames);
    ASSERT_LE(plan.openers[k] + md5.size(), src_md5.size());
    EXPECT_TRUE(std::equal(md5.begin(), md5.end(), src_md5.begin() + plan.openers[k]));
  }
}

TEST_F(SegmenterFfmpegTest, AdtsBytesEqualFfmpegs) {
  TempDir out;
  const fs::path aac = out.path() / "ref.aac";
  auto r = Cmd({"ffmpeg", "-v", "error", "-i", g_inputs->av.string(), "-vn", "-c:a", "copy", "-f",
                "adts", aac.string()},
               true);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const std::string ref = ReadFile(aac);
  ASSERT_GT(ref.size(), 10000u);

  // Every audio message of the file, converted on its own.
  auto packets = ReadPackets(g_inputs->av);
  parser::CodecParser cp;
  av::BufferWriter w;
  for (auto p : packets) {
    if (!p.IsAudio) continue;
    ASSERT_TRUE(flv::Demuxer().Demux(p));
    ASSERT_TRUE(cp.Parse(p, w));
  }
  EXPECT_TRUE(std::string(w.bytes().begin(), w.bytes().end()) == ref);

  // What the segments carry is one unbroken run of the same frames.
  auto items = Segment(packets);
  ASSERT_EQ(items.size(), 3u);
  std::string carried;
  for (const auto& item : items) {
    for (const auto& pes : testutil::InspectTs(item.Data).pes) {
      if (pes.pid == 0x101) carried.append(pes.payload.begin(), pes.payload.end());
    }
  }
  // All 9 seconds, bar what came before the first key frame.
  EXPECT_GT(carried.size(), ref.size() * 98 / 100) << carried.size() << " of " << ref.size();
  EXPECT_NE(ref.find(carried), std::string::npos);
}

TEST_F(SegmenterFfmpegTest, VideoOnly) {
  auto packets = ReadPackets(g_inputs->video);
  Plan plan = PlanCuts(packets);
  auto items = Segment(packets);
  ASSERT_EQ(items.size(), 3u);
  auto src_md5 = Md5Column(
      Cmd({"ffmpeg", "-v", "error", "-i", g_inputs->video.string(), "-f", "framemd5", "-"}).output);
  TempDir out;
  for (size_t k = 0; k < items.size(); k++) {
    SCOPED_TRACE(k);
    const bool last = k + 1 == items.size();
    const size_t frames = last ? 30 : 120;
    // The last frame before each key frame is 33 ms ahead of it.
    EXPECT_EQ(items[k].Duration, last ? 967 : 3967);
    EXPECT_EQ(items[k].Duration, plan.durations[k]);
    auto seg = testutil::InspectTs(items[k].Data);
    ASSERT_EQ(seg.error, "");
    EXPECT_EQ(seg.packets[0].pid, 0);
    EXPECT_EQ(seg.packets[1].pid, 0x1001);
    EXPECT_TRUE(seg.packets[2].pcr_base.has_value());
    for (const auto& pes : seg.pes) EXPECT_EQ(pes.pid, 0x100);
    fs::path file = out.path() / ("v" + std::to_string(k) + ".ts");
    WriteFile(file, std::string(items[k].Data.begin(), items[k].Data.end()));
    // The program lists the video alone: no audio stream without parameters.
    EXPECT_EQ(StreamsOf(file, "codec_name"), "h264\n");
    auto probe = Cmd({"ffprobe", "-v", "error", file.string()}, true);
    EXPECT_EQ(probe.output, "");
    auto dec = Cmd({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"}, true);
    EXPECT_EQ(dec.exit_code, 0);
    EXPECT_EQ(dec.output, "");
    EXPECT_NEAR(std::stod(Probe(file, "format=duration")), frames / 30.0, 0.001);
    auto md5 = Md5Column(
        Cmd({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "framemd5", "-"}).output);
    ASSERT_EQ(md5.size(), frames);
    EXPECT_TRUE(std::equal(md5.begin(), md5.end(), src_md5.begin() + plan.openers[k]));
  }
}

// The publish has no video (its metadata names only an audio codec): segments open at
// the first audio frame and are cut at the first frame after 3 s, and their program
// lists the audio alone.
TEST_F(SegmenterFfmpegTest, AudioOnly) {
  auto packets = ReadPackets(g_inputs->audio);
  ASSERT_GT(packets.size(), 300u);
  ASSERT_TRUE(packets[0].IsMetadata);
  auto items = Segment(packets);
  ASSERT_EQ(items.size(), 3u);
  TempDir out;
  int64_t total = 0;
  for (size_t k = 0; k < items.size(); k++) {
    SCOPED_TRACE(k);
    const bool last = k + 1 == items.size();
    EXPECT_EQ(items[k].SeqNum, static_cast<int>(k + 1));
    if (!last) {
      EXPECT_GE(items[k].Duration, 3000);
      EXPECT_LT(items[k].Duration, 3030);  // one 1024-sample frame is 23 ms
    }
    total += items[k].Duration;
    auto seg = testutil::InspectTs(items[k].Data);
    ASSERT_EQ(seg.error, "");
    ASSERT_GE(seg.packets.size(), 3u);
    EXPECT_EQ(seg.packets[1].pid, 0x1001);
    EXPECT_EQ(seg.packets[2].pid, 0x101);
    EXPECT_TRUE(seg.packets[2].pcr_base.has_value()) << "the audio carries the PCR";
    for (const auto& pes : seg.pes) EXPECT_EQ(pes.pid, 0x101);
    fs::path file = out.path() / ("a" + std::to_string(k) + ".ts");
    WriteFile(file, std::string(items[k].Data.begin(), items[k].Data.end()));
    EXPECT_EQ(StreamsOf(file, "codec_name,sample_rate"), "aac,44100\n");
    auto dec = Cmd({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"}, true);
    EXPECT_EQ(dec.exit_code, 0);
    EXPECT_EQ(dec.output, "");
  }
  EXPECT_NEAR(total, 9000, 100) << "the segments cover the 9 seconds";
}

// Without metadata nothing says the publish lacks video: as before, audio waits for a
// video key frame that never comes.
TEST_F(SegmenterFfmpegTest, AudioWithoutMetadataGivesNoSegment) {
  auto packets = ReadPackets(g_inputs->audio);
  std::erase_if(packets, [](const av::Packet& p) { return p.IsMetadata; });
  EXPECT_TRUE(PlanCuts(packets).durations.empty());
  EXPECT_TRUE(Segment(packets).empty());
}

// mux.js, an independent reader, finds the program, the streams and the timestamps
// where our own inspector does.
TEST_F(SegmenterFfmpegTest, MuxJsReadsTheSegments) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  auto items = Segment(ReadPackets(g_inputs->av));
  ASSERT_EQ(items.size(), 3u);
  TempDir out;
  std::vector<std::string> args;
  for (size_t k = 0; k < items.size(); k++) {
    fs::path file = out.path() / ("m" + std::to_string(k) + ".ts");
    WriteFile(file, std::string(items[k].Data.begin(), items[k].Data.end()));
    args.push_back(file.string());
  }
  auto r = corvex::testkit::RunNode("ts_muxjs_oracle.mjs", args);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::istringstream lines(r.output);
  std::string line;
  for (size_t k = 0; k < items.size(); k++) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(std::getline(lines, line));
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["pmtPid"], 0x1001);
    EXPECT_EQ(j["streams"], nlohmann::json::parse(R"({"256": 27, "257": 15})"));
    auto seg = testutil::InspectTs(items[k].Data);
    std::vector<const testutil::Pes*> video, audio;
    for (const auto& p : seg.pes) (p.pid == 0x100 ? video : audio).push_back(&p);
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    auto dts = [](const testutil::Pes* p) { return p->dts ? *p->dts : p->pts; };
    EXPECT_EQ(j["firstKeyFrame"]["pts"], video.front()->pts);
    EXPECT_EQ(j["firstKeyFrame"]["dts"], dts(video.front()));
    ASSERT_EQ(j["video"].size(), 2u);
    EXPECT_EQ(j["video"][0]["pts"], video.front()->pts);
    EXPECT_EQ(j["video"][0]["dts"], dts(video.front()));
    EXPECT_EQ(j["video"][1]["pts"], video.back()->pts);
    EXPECT_EQ(j["video"][1]["dts"], dts(video.back()));
    ASSERT_EQ(j["audio"].size(), 2u);
    EXPECT_EQ(j["audio"][0]["pts"], audio.front()->pts);
    EXPECT_GE(j["audio"][1]["pts"].get<uint64_t>(), audio.back()->pts);
  }
}

}  // namespace
}  // namespace corvex::relay::media::hls
