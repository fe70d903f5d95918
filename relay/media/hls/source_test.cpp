#include "relay/media/hls/source.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>

#include "platform/testkit/testkit.h"
#include "relay/media/amf/decoder.h"
#include "relay/media/amf/encoder.h"
#include "relay/media/flv/demuxer.h"
#include "relay/media/hls/audio_align.h"
#include "relay/media/hls/collector_test_util.h"
#include "relay/media/hls/drop_pass.h"
#include "relay/media/hls/ts_inspect_test_util.h"

namespace corvex::relay::media::hls {
namespace {

using testutil::Collector;
using testutil::InspectTs;

std::vector<uint8_t> Hex(const std::string& h) {
  std::string s = corvex::testkit::FromHex(h);
  return {s.begin(), s.end()};
}

// Packet records as the RTMP reader makes them: whole body, header attached by DemuxH.
av::Packet Make(bool video, uint32_t ts, std::vector<uint8_t> body) {
  av::Packet p;
  p.IsVideo = video;
  p.IsAudio = !video;
  p.TimeStamp = ts;
  p.Data = av::SharedBytes(std::move(body));
  EXPECT_TRUE(flv::Demuxer().DemuxH(p));
  return p;
}

const std::string kSps = "6742c01e", kPps = "68ce3c80";
av::Packet AvcSeq(uint32_t ts) {
  return Make(true, ts,
              Hex("1700000000"
                  "0142c01effe10004" +
                  kSps + "010004" + kPps));
}
av::Packet KeyFrame(uint32_t ts) {
  return Make(true, ts,
              Hex("1701000000"
                  "00000004"
                  "65888480"));
}
av::Packet InterFrame(uint32_t ts) {
  return Make(true, ts,
              Hex("2701000000"
                  "00000004"
                  "41e22000"));
}
av::Packet AacSeq(uint32_t ts) {
  return Make(false, ts,
              Hex("af00"
                  "1190"));
}  // 48 kHz
av::Packet AacFrame(uint32_t ts, uint8_t fill) {
  std::vector<uint8_t> b = {0xAF, 0x01};
  b.insert(b.end(), 20, fill);
  return Make(false, ts, std::move(b));
}
// A packet of an unsupported codec: logged and skipped. Once its log line shows, every
// packet written before it has been handled.
av::Packet Barrier() { return Make(true, 0, Hex("2201000000")); }
const char kBarrierLine[] = "no support video codec";

uint32_t FrameTs(int i) { return static_cast<uint32_t>((i * 1000 + 15) / 30); }  // 30 fps

// An "onMetaData" data message, as broadcasters send it, naming the given codecs.
av::Packet Metadata(bool video, bool audio) {
  amf::Object props{{"duration", 0.0}};
  if (video) props["videocodecid"] = 7.0;
  if (audio) props["audiocodecid"] = 10.0;
  std::vector<uint8_t> body;
  EXPECT_TRUE(amf::Encoder().EncodeBatch(
      body, amf::kAmf0,
      {amf::Value("@setDataFrame"), amf::Value("onMetaData"), amf::Value(std::move(props))}));
  av::Packet p;
  p.IsMetadata = true;
  p.Data = av::SharedBytes(std::move(body));
  return p;
}

// The stream types a segment's program table lists, by PID ("256:1b 257:0f"), and its
// PCR PID.
std::string ProgramOf(const std::vector<uint8_t>& ts) {
  EXPECT_GE(ts.size(), 2u * 188);
  if (ts.size() < 2 * 188) return "";
  const uint8_t* s = &ts[188 + 5];
  const size_t len = ((s[1] & 0x0F) << 8) | s[2];
  std::string out = fmt::format("pcr {}", ((s[8] & 0x1F) << 8) | s[9]);
  for (size_t at = 12; at + 5 <= 3 + len - 4; at += 5) {
    out += fmt::format(" {}:{:02x}", ((s[at + 1] & 0x1F) << 8) | s[at + 2], s[at]);
  }
  return out;
}

TEST(SourceTest, CutsAtTheFirstKeyFrameAfterThreeSecondsOfPackets) {
  struct Case {
    int gop_frames;
    int frames;
    std::vector<int64_t> durations;
    std::vector<int> bounds;  // the key frames that open each segment, and the last cut
  } cases[] = {
      // Key frames every 2 s: the one at 2 s sees 1967 ms covered and does not cut.
      {60, 391, {3967, 3967, 3967}, {0, 120, 240, 360}},
      // Every 3 s: the one at 3 s sees only 2967 ms, so segments hold 6 s.
      {90, 391, {5967, 5967}, {0, 180, 360}},
      // Every second: the key frame at 3 s sees 2967 ms as well; the one at 4 s cuts.
      {30, 391, {3967, 3967, 3967}, {0, 120, 240, 360}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gop_frames);
    Collector col;
    auto src = col.Start();
    ASSERT_TRUE(src->Write(AvcSeq(0)));
    for (int i = 0; i < c.frames; i++) {
      ASSERT_TRUE(
          src->Write(i % c.gop_frames == 0 ? KeyFrame(FrameTs(i)) : InterFrame(FrameTs(i))));
    }
    ASSERT_TRUE(src->Write(Barrier()));
    ASSERT_TRUE(col.WaitLog(kBarrierLine));
    auto items = col.Items();
    ASSERT_EQ(items.size(), c.durations.size());
    for (size_t k = 0; k < items.size(); k++) {
      SCOPED_TRACE(k);
      EXPECT_EQ(items[k].SeqNum, static_cast<int>(k + 1));
      // Cut within one second, and still each under a name of its own.
      if (k > 0) EXPECT_LT(items[k - 1].Name, items[k].Name);
      EXPECT_EQ(items[k].Duration, c.durations[k]);
      EXPECT_TRUE(std::regex_match(items[k].Name, std::regex("/live/abc/[0-9]{10}\\.ts")))
          << items[k].Name;
      auto seg = InspectTs(items[k].Data);
      ASSERT_EQ(seg.error, "");
      ASSERT_GE(seg.packets.size(), 3u);
      EXPECT_EQ(seg.packets[0].pid, 0);
      EXPECT_EQ(seg.packets[1].pid, 0x1001);
      // A segment holds exactly the frames from its key frame to the next cut.
      const int start = c.bounds[k];
      ASSERT_EQ(seg.pes.size(), static_cast<size_t>(c.bounds[k + 1] - start));
      const auto& first = seg.pes[0];
      EXPECT_EQ(first.pid, 0x100);
      EXPECT_TRUE(first.random_access);
      ASSERT_TRUE(first.pcr_base.has_value());
      EXPECT_EQ(*first.pcr_base, uint64_t{FrameTs(start)} * 90);
      EXPECT_EQ(first.pts, uint64_t{FrameTs(start)} * 90);
      // Delimiter, the stored parameter sets, then the IDR slice.
      EXPECT_EQ(corvex::testkit::ToHex(std::string(first.payload.begin(), first.payload.end())),
                "0000000109f0"
                "00000001" +
                    kSps + "00000001" + kPps +
                    "00000001"
                    "65888480");
      // Every key frame, and only a key frame, carries a PCR and the random access flag.
      for (size_t j = 0; j < seg.pes.size(); j++) {
        const bool key = (start + static_cast<int>(j)) % c.gop_frames == 0;
        EXPECT_EQ(seg.pes[j].pcr_base.has_value(), key) << j;
        EXPECT_EQ(seg.pes[j].random_access, key) << j;
        EXPECT_EQ(seg.pes[j].pts, uint64_t{FrameTs(start + static_cast<int>(j))} * 90);
      }
    }
  }
}

// Ordinary frames wait in the queue without waking the sender, but a key frame wakes it:
// the segment it cuts comes out with no packet after it, and holds every frame before it.
TEST(SourceTest, AKeyFrameCutsAtOnceWithTheFramesQueuedBeforeIt) {
  Collector col;
  auto src = col.Start();
  ASSERT_TRUE(src->Write(AvcSeq(0)));
  ASSERT_TRUE(src->Write(AacSeq(0)));
  const uint32_t frames[] = {0, 500, 1000, 1500, 2000, 2500, 3000, 3500};
  for (uint32_t ts : frames) {
    ASSERT_TRUE(src->Write(ts == 0 ? KeyFrame(ts) : InterFrame(ts)));
    ASSERT_TRUE(src->Write(AacFrame(ts + 10, 1)));
  }
  ASSERT_TRUE(src->Write(KeyFrame(4000)));
  ASSERT_TRUE(col.WaitItems(1)) << "step: the key frame at 4 s cut no segment";
  auto items = col.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Duration, 3510);
  auto seg = InspectTs(items[0].Data);
  ASSERT_EQ(seg.error, "");
  size_t video = 0;
  for (const auto& pes : seg.pes) video += pes.pid == 0x100;
  EXPECT_EQ(video, std::size(frames));
}

// A segment takes the current second unless the stream's previous one took it or a later
// one; then the second after that. Every connection of one stream shares the names.
TEST(SegmentNamesTest, EachSegmentOfAStreamTakesASecondOfItsOwn) {
  SegmentNames names;
  const std::vector<std::pair<int64_t, std::string>> cuts = {
      {100, "/live/k/100.ts"},  // the clock
      {100, "/live/k/101.ts"},  // a second cut in the same second
      {100, "/live/k/102.ts"},  // and a third: ahead of the clock
      {101, "/live/k/103.ts"},  // the clock has not caught up
      {107, "/live/k/107.ts"},  // back on the clock
      {106, "/live/k/108.ts"},  // a clock stepped back: still rising
  };
  for (const auto& [now, want] : cuts) EXPECT_EQ(names.Next("live/k", now), want) << now;
  EXPECT_EQ(names.Next("live/other", 107), "/live/other/109.ts") << "one count per stream";

  // Read back, and nothing from a name of another form.
  EXPECT_EQ(SegmentSecond("/live/k/108.ts"), 108);
  for (const char* other : {"108.ts", "/live/k/.ts", "/live/k/-1.ts", "/live/k/1e3.ts",
                            "/live/k/108.tsx", "/live/k/99999999999999999999.ts"}) {
    EXPECT_EQ(SegmentSecond(other), std::nullopt) << other;
  }
}

TEST(SourceTest, AudioOnlyStreamsAndPacketsBeforeTheFirstKeyFrameAreNotSegmented) {
  Collector col;
  auto src = col.Start();
  ASSERT_TRUE(src->Write(AacSeq(0)));
  // In rounds of 100, so that the queue never reaches the drop pass.
  for (int round = 1; round <= 6; round++) {
    for (int i = 0; i < 100; i++) ASSERT_TRUE(src->Write(AacFrame((round * 100 + i) * 21, 1)));
    ASSERT_TRUE(src->Write(Barrier()));
    ASSERT_TRUE(col.WaitLog(kBarrierLine, round));
  }
  EXPECT_TRUE(col.Items().empty());  // 12.6 s of audio, no segment

  // Inter frames and audio before the first key frame are dropped as well; the key
  // frame at 20 s opens the first segment.
  ASSERT_TRUE(src->Write(AvcSeq(19000)));
  for (int i = 0; i < 30; i++) {
    ASSERT_TRUE(src->Write(InterFrame(19000 + i * 33)));
    ASSERT_TRUE(src->Write(AacFrame(19000 + i * 33, 2)));
  }
  for (int i = 0; i <= 120; i++) {
    uint32_t ts = 20000 + FrameTs(i);
    ASSERT_TRUE(src->Write(i % 60 == 0 ? KeyFrame(ts) : InterFrame(ts)));
  }
  ASSERT_TRUE(col.WaitItems(1));
  auto seg = InspectTs(col.Items()[0].Data);
  ASSERT_EQ(seg.error, "");
  ASSERT_FALSE(seg.pes.empty());
  EXPECT_EQ(seg.pes[0].pid, 0x100);
  EXPECT_EQ(seg.pes[0].pts, 20000u * 90);
  for (const auto& p : seg.pes) EXPECT_EQ(p.pid, 0x100);
  EXPECT_EQ(col.Items()[0].Duration, 3967);
}

TEST(SourceTest, TheProgramListsTheStreamsThePublishCarries) {
  struct Case {
    std::string name;
    std::optional<std::pair<bool, bool>> metadata;  // video, audio announced
    bool video_config, audio_config;
    std::string program;  // empty: no segment
    std::string pes;      // PIDs of the first segment's PES packets, deduplicated
  } cases[] = {
      // Mixed streams keep the table they always had.
      {"mixed", std::pair{true, true}, true, true, "pcr 256 256:1b 257:0f", "256 257"},
      {"mixed without metadata", std::nullopt, true, true, "pcr 256 256:1b 257:0f", "256 257"},
      {"video only", std::pair{true, false}, true, false, "pcr 256 256:1b", "256"},
      {"video only without metadata", std::nullopt, true, false, "pcr 256 256:1b", "256"},
      // Audio announced but its configuration not sent yet: listed, as the encoder said.
      {"audio announced, not configured", std::pair{true, true}, true, false,
       "pcr 256 256:1b 257:0f", "256"},
      {"audio only", std::pair{false, true}, false, true, "pcr 257 257:0f", "257"},
      // Nothing says there is no video: audio waits for a key frame, as before.
      {"audio without metadata", std::nullopt, false, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collector col;
    auto src = col.Start();
    if (c.metadata) ASSERT_TRUE(src->Write(Metadata(c.metadata->first, c.metadata->second)));
    if (c.video_config) ASSERT_TRUE(src->Write(AvcSeq(0)));
    if (c.audio_config) ASSERT_TRUE(src->Write(AacSeq(0)));
    // 8 s: video at 30 fps with a key frame every 2 s, AAC frames every 21 ms.
    int audio = 0;
    for (int i = 0; i < 240; i++) {
      const uint32_t ts = FrameTs(i);
      while (c.audio_config && audio * 21 <= static_cast<int>(ts)) {
        ASSERT_TRUE(src->Write(AacFrame(static_cast<uint32_t>(audio++ * 21), 1)));
      }
      if (c.video_config) ASSERT_TRUE(src->Write(i % 60 == 0 ? KeyFrame(ts) : InterFrame(ts)));
      if (i % 100 == 0) {  // keep the queue clear of the drop pass
        ASSERT_TRUE(src->Write(Barrier()));
        ASSERT_TRUE(col.WaitLog(kBarrierLine, static_cast<size_t>(i / 100 + 1)));
      }
    }
    src->Close(Error());
    ASSERT_TRUE(col.WaitCloses(1));
    auto items = col.Items();
    if (c.program.empty()) {
      EXPECT_TRUE(items.empty());
      continue;
    }
    ASSERT_FALSE(items.empty());
    for (const auto& item : items) EXPECT_EQ(ProgramOf(item.Data), c.program);
    auto seg = InspectTs(items[0].Data);
    ASSERT_EQ(seg.error, "");
    std::set<uint16_t> pids;
    for (const auto& p : seg.pes) pids.insert(p.pid);
    std::string got;
    for (auto pid : pids) got += (got.empty() ? "" : " ") + std::to_string(pid);
    EXPECT_EQ(got, c.pes);
    if (c.name == "audio only") {
      // Cut at the first audio frame after 3 s of audio; each PES opens with a PCR.
      ASSERT_GE(items.size(), 2u);
      EXPECT_EQ(items[0].Duration, 3003);  // frames at 0 .. 3003 ms, then 3024 cuts
      for (const auto& p : seg.pes) EXPECT_TRUE(p.pcr_base.has_value());
      EXPECT_EQ(*seg.pes[0].pcr_base, 0u);
    }
  }
}

TEST(SourceTest, AudioGoesOutSixFramesPerPesOnTheTimestampGrid) {
  Collector col;
  auto src = col.Start();
  ASSERT_TRUE(src->Write(AvcSeq(0)));
  ASSERT_TRUE(src->Write(AacSeq(0)));
  // 48 kHz: one frame every 21.333 ms, stamped in whole milliseconds.
  int audio = 0;
  auto audio_ts = [](int n) { return static_cast<uint32_t>(n * 1024 * 1000 / 48000); };
  for (int i = 0; i <= 120; i++) {
    uint32_t ts = FrameTs(i);
    while (audio_ts(audio) <= ts) {
      ASSERT_TRUE(src->Write(AacFrame(audio_ts(audio), static_cast<uint8_t>(audio))));
      audio++;
    }
    ASSERT_TRUE(src->Write(i % 60 == 0 ? KeyFrame(ts) : InterFrame(ts)));
  }
  ASSERT_TRUE(col.WaitItems(1));
  auto seg = InspectTs(col.Items()[0].Data);
  ASSERT_EQ(seg.error, "");
  std::vector<const testutil::Pes*> pes;
  for (const auto& p : seg.pes) {
    if (p.pid == 0x101) pes.push_back(&p);
  }
  // The frame at 0 ms came before the key frame and was dropped; frames 1.. are in.
  // The segment ends before the key frame at 4000 ms: frames up to 3989 ms (187).
  const int first = 1, last = 187, frames = last - first + 1;
  ASSERT_EQ(pes.size(), static_cast<size_t>((frames + 5) / 6));
  for (size_t k = 0; k < pes.size(); k++) {
    SCOPED_TRACE(k);
    const auto& p = *pes[k];
    EXPECT_EQ(p.stream_id, 0xC0);
    EXPECT_FALSE(p.dts.has_value());
    size_t n = k + 1 < pes.size() ? 6 : frames - 6 * k;  // a cut flushes a shorter group
    ASSERT_EQ(p.payload.size(), n * 27);
    for (size_t f = 0; f < n; f++) {
      const uint8_t* a = &p.payload[f * 27];
      EXPECT_EQ(a[0], 0xFF);
      EXPECT_EQ(a[1], 0xF1);
      EXPECT_EQ(a[7], static_cast<uint8_t>(first + 6 * k + f));  // frames in order
    }
    // Stamped with its first frame's time on the 1920-tick grid that started at the
    // first segmented frame, truncated to whole milliseconds.
    uint64_t grid = uint64_t{audio_ts(first)} * 90 + (6 * k) * 1920;
    EXPECT_EQ(p.pts, grid / 90 * 90);
  }
  // Sequence headers are never muxed: no PES carries the configuration bytes.
  for (const auto& p : seg.pes) {
    std::string s(p.payload.begin(), p.payload.end());
    EXPECT_EQ(s.find(corvex::testkit::FromHex("0142c01e")), std::string::npos);
  }
}

TEST(AlignTest, FramesNearTheGridSnapToIt) {
  struct Case {
    int rate;
    std::vector<uint32_t> ms;
    std::vector<uint64_t> want;
  } cases[] = {
      {48000, {1000, 1021, 1043, 1064}, {90000, 91920, 93840, 95760}},
      {44100, {0, 23, 46, 69}, {0, 2089, 4178, 6267}},
      // 50 ms off the grid restarts it at the frame's own time.
      {48000, {1000, 1021, 1093, 1114}, {90000, 91920, 98370, 100290}},
      {48000, {1000, 1000}, {90000, 90000}},  // 1920 ticks off: a new grid
  };
  for (const auto& c : cases) {
    align a;
    for (size_t i = 0; i < c.ms.size(); i++) {
      EXPECT_EQ(a.Align(uint64_t{c.ms[i]} * 90, c.rate), c.want[i]) << c.rate << " #" << i;
    }
  }
}

TEST(DropPassTest, KeepsAudioKeyFramesAndSequenceHeadersBehindTheNewest) {
  sync::Chan<av::Packet> q(kPacketQueueSize);
  // Kinds in turn: audio, inter frame, key frame, sequence header, data message.
  auto make = [](int i) {
    av::Packet p;
    switch (i % 5) {
      case 0:
        p = AacFrame(i, 0);
        break;
      case 1:
        p = InterFrame(i);
        break;
      case 2:
        p = KeyFrame(i);
        break;
      case 3:
        p = AvcSeq(i);
        break;
      default:
        p.IsMetadata = true;
        p.TimeStamp = i;
    }
    return p;
  };
  for (int i = 0; i < 488; i++) ASSERT_TRUE(q.TrySend(make(i)));
  std::vector<std::string> logs;
  DropPass(q, av::Info{"live/abc", "u", "id", true},
           [&](log::Level, std::string_view l) { logs.emplace_back(l); });
  std::vector<uint32_t> got;
  while (auto p = q.TryRecv()) got.push_back(p->TimeStamp);
  std::vector<uint32_t> want;
  for (int i = 428; i < 488; i++) want.push_back(i);
  for (int i = 0; i < 428; i++) {
    if (i % 5 == 0 || i % 5 == 2 || i % 5 == 3) want.push_back(i);
  }
  EXPECT_EQ(got, want);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "[<key: live/abc, URL: u, UID: id, Inter: true>] packet queue max!!!");
  EXPECT_EQ(logs[1], "packet queue len: " + std::to_string(want.size()));
}

TEST(SourceTest, WriteNeverBlocksWhileTheSenderIsStalled) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, stalled = false;
  std::vector<std::string> logs;
  std::vector<TSItem> items;
  auto src = Source::NewSource(
      av::Info{"live/abc", "", "", false},
      [&](TSItem item) {
        std::unique_lock<std::mutex> l(mu);
        items.push_back(std::move(item));
        stalled = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
      },
      [] {},
      [&](log::Level, std::string_view line) {
        std::lock_guard<std::mutex> l(mu);
        logs.emplace_back(line);
      });
  EXPECT_TRUE(src->Info().Inter);  // so the RTMP server closes it with its publisher
  ASSERT_TRUE(src->Write(AvcSeq(0)));
  for (int i = 0; i <= 120; i++)
    ASSERT_TRUE(src->Write(i % 60 == 0 ? KeyFrame(FrameTs(i)) : InterFrame(FrameTs(i))));
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return stalled; }));
  }
  // 488 packets fill the queue; the 489th runs the drop pass; none of it waits.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(src->Write(InterFrame(5000 + i)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  {
    std::lock_guard<std::mutex> l(mu);
    size_t drops = 0;
    for (auto& line : logs) drops += line.find("packet queue max!!!") != std::string::npos;
    EXPECT_GE(drops, 1u);
    release = true;
    cv.notify_all();
  }
  src->Close(Error());
}

TEST(SourceTest, CloseSegmentsWhatIsQueuedAndHandsOutTheSegmentInProgress) {
  Collector col;
  auto src = col.Start();
  // 3.3 s with key frames at 0 and 2 s: nothing is cut before the close.
  ASSERT_TRUE(src->Write(AvcSeq(0)));
  for (int i = 0; i < 100; i++)
    ASSERT_TRUE(src->Write(i % 60 == 0 ? KeyFrame(FrameTs(i)) : InterFrame(FrameTs(i))));
  src->Close(Error("publisher gone"));
  src->Close(Error());
  ASSERT_TRUE(col.WaitCloses(1));
  auto w = src->Write(KeyFrame(9000));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "hls source closed");
  src.reset();  // joins the sending task
  EXPECT_EQ(col.Closes(), 1);
  EXPECT_EQ(col.ItemsAtClose(), 1u) << "the last segment came after onClose";
  auto items = col.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].SeqNum, 1);
  EXPECT_EQ(items[0].Duration, FrameTs(99));
  auto seg = InspectTs(items[0].Data);
  ASSERT_EQ(seg.error, "");
  EXPECT_EQ(seg.packets[0].pid, 0);
  EXPECT_EQ(seg.packets[1].pid, 0x1001);
  ASSERT_EQ(seg.pes.size(), 100u) << "every queued frame is in the last segment";
  EXPECT_EQ(seg.pes.back().pts, uint64_t{FrameTs(99)} * 90);
  EXPECT_EQ(col.Logged("Send packet error: closed"), 1u);
}

TEST(SourceTest, CloseFlushesCachedAudioAndHandsOutNothingBeforeTheFirstKeyFrame) {
  {
    SCOPED_TRACE("no key frame yet");
    Collector col;
    auto src = col.Start();
    ASSERT_TRUE(src->Write(AvcSeq(0)));
    ASSERT_TRUE(src->Write(AacSeq(0)));
    for (int i = 0; i < 20; i++) ASSERT_TRUE(src->Write(InterFrame(FrameTs(i))));
    src->Close(Error());
    ASSERT_TRUE(col.WaitCloses(1));
    EXPECT_TRUE(col.Items().empty());
  }
  {
    SCOPED_TRACE("a key frame and three audio frames");
    Collector col;
    auto src = col.Start();
    ASSERT_TRUE(src->Write(AvcSeq(0)));
    ASSERT_TRUE(src->Write(AacSeq(0)));
    ASSERT_TRUE(src->Write(KeyFrame(1000)));
    for (int i = 0; i < 3; i++) ASSERT_TRUE(src->Write(AacFrame(1000 + i * 21, 3)));
    src->Close(Error());
    ASSERT_TRUE(col.WaitCloses(1));
    auto items = col.Items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Duration, 42);
    auto seg = InspectTs(items[0].Data);
    ASSERT_EQ(seg.error, "");
    ASSERT_EQ(seg.pes.size(), 2u);
    EXPECT_EQ(seg.pes[1].pid, 0x101);
    EXPECT_EQ(seg.pes[1].payload.size(), 3u * (7 + 20)) << "the three cached ADTS frames";
  }
}

TEST(SourceTest, DemuxErrorEndsTheSenderButEndOfSequenceDoesNot) {
  Collector col;
  auto src = col.Start();
  ASSERT_TRUE(src->Write(AvcSeq(0)));
  ASSERT_TRUE(src->Write(Make(true, 10, Hex("1702000000"))));  // end of sequence: skipped
  ASSERT_TRUE(src->Write(Barrier()));
  ASSERT_TRUE(col.WaitLog(kBarrierLine));
  EXPECT_EQ(col.Logged("avc end sequence"), 1u);
  EXPECT_EQ(col.Closes(), 0);

  // A packet whose header does not parse (as the reader would pass it on).
  av::Packet bad;
  bad.IsVideo = true;
  bad.Data = av::SharedBytes(Hex("17000000"));
  ASSERT_TRUE(src->Write(bad));
  ASSERT_TRUE(col.WaitCloses(1));
  EXPECT_EQ(col.Logged("invalid videodata len=4"), 1u);
  EXPECT_EQ(col.Logged("Send packet error: invalid videodata len=4"), 1u);
  auto w = src->Write(KeyFrame(100));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "hls source closed");
}

TEST(SourceTest, ConversionErrorsSkipOnlyThatPacket) {
  Collector col;
  auto src = col.Start();
  // AAC frames before any configuration, a truncated access unit and MP3 audio.
  ASSERT_TRUE(src->Write(AacFrame(0, 1)));
  ASSERT_TRUE(src->Write(Make(true, 0,
                              Hex("1701000000"
                                  "00000009"
                                  "65"))));
  ASSERT_TRUE(src->Write(Make(false, 0, Hex("2ffffb90"))));
  ASSERT_TRUE(src->Write(Barrier()));
  ASSERT_TRUE(col.WaitLog(kBarrierLine));
  EXPECT_EQ(col.Logged("audiodata  invalid"), 1u);
  EXPECT_EQ(col.Logged("nalu body len error"), 1u);
  EXPECT_EQ(col.Logged("no support audio codec"), 1u);
  EXPECT_EQ(col.Closes(), 0);
}

}  // namespace
}  // namespace corvex::relay::media::hls
