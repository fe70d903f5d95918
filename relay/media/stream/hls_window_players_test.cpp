// The window's playlists as players read them: m3u8-parser (tests/interop) and ffprobe's
// HLS reader over real MPEG-TS segments that ffmpeg makes, served from files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/testkit/testkit.h"
#include "relay/media/stream/hls_window.h"

namespace corvex::relay::media::stream {
namespace {

std::shared_ptr<const HLSSegment> Seg(const std::string& name, double d,
                                      std::vector<uint8_t> data = {}) {
  auto s = std::make_shared<HLSSegment>();
  s->Name = name;
  s->Duration = d;
  s->Data = std::move(data);
  return s;
}

TEST(HLSWindowPlayers, M3u8ParserReadsTheSlidingPlaylist) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  auto w = BasicHLSVideoStream::NewBasicHLSVideoStream("0xabc", 1, 3);
  ASSERT_TRUE(w);
  const double durations[] = {4.004, 3.2, 6, 2.3745};
  for (int i = 0; i < 4; i++)
    ASSERT_TRUE(w->AddHLSSegment(Seg("n" + std::to_string(i), durations[i])));
  auto text = (*w->GetStreamPlaylist())->Encode();
  auto r = corvex::testkit::RunNode("m3u8_parser_oracle.mjs", {}, text);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto j = nlohmann::json::parse(r.output);
  EXPECT_EQ(j["version"], 3);
  EXPECT_EQ(j["mediaSequence"], 1);
  EXPECT_EQ(j["targetDuration"], 6);
  EXPECT_EQ(j["endList"], false) << "a live playlist";
  ASSERT_EQ(j["segments"].size(), 3u) << text;
  const double want[] = {3.2, 6, 2.375};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    std::string uri = j["segments"][i]["uri"];
    EXPECT_TRUE(uri.starts_with("0xabc_")) << uri;
    EXPECT_TRUE(uri.ends_with("_" + std::to_string(i + 2) + ".ts")) << uri;
    EXPECT_DOUBLE_EQ(j["segments"][i]["duration"].get<double>(), want[i]);
  }
}

TEST(HLSWindowPlayers, FfprobeReadsThePlaylistAndItsSegments) {
  if (!corvex::testkit::HaveProgram("ffmpeg") || !corvex::testkit::HaveProgram("ffprobe")) {
    GTEST_SKIP() << "ffmpeg not installed";
  }
  corvex::testkit::TempDir dir;
  auto w = BasicHLSVideoStream::NewBasicHLSVideoStream("0xfeed", 1, 3);
  ASSERT_TRUE(w);
  for (int i = 0; i < 4; i++) {
    auto ts = dir.path() / ("in" + std::to_string(i) + ".ts");
    auto made = corvex::testkit::Run(
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=10", "-t",
         "2", "-output_ts_offset", std::to_string(2 * i), "-c:v", "mpeg2video", "-f", "mpegts",
         ts.string()},
        "", true);
    ASSERT_EQ(made.exit_code, 0) << made.output;
    auto bytes = corvex::testkit::ReadFile(ts);
    ASSERT_TRUE(w->AddHLSSegment(
        Seg("seg" + std::to_string(i), 2, std::vector<uint8_t>(bytes.begin(), bytes.end()))));
  }
  auto pl = *w->GetStreamPlaylist();
  // Serve what the routes would: the playlist text and each listed segment under its URI.
  for (unsigned i = 0; i < pl->Count(); i++) {
    const auto& uri = pl->Segments[(i + 1) % 500]->URI;
    auto seg = w->GetHLSSegment(uri);
    ASSERT_TRUE(seg) << uri;
    corvex::testkit::WriteFile(dir.path() / uri,
                               std::string((*seg)->Data.begin(), (*seg)->Data.end()));
  }
  auto m3u8 = dir.path() / "live.m3u8";
  corvex::testkit::WriteFile(m3u8, pl->Encode());
  auto probe = corvex::testkit::Run({"timeout", "60", "ffprobe", "-v", "error", "-show_entries",
                                     "format=format_name,nb_streams", "-of", "json", m3u8.string()},
                                    "", true);
  ASSERT_EQ(probe.exit_code, 0) << probe.output;
  auto j = nlohmann::json::parse(probe.output);
  EXPECT_EQ(j["format"]["format_name"], "hls");
  EXPECT_GE(j["format"]["nb_streams"].get<int>(), 1);
  // A live playlist never ends: read its 6 s from the first listed segment and stop at 5 s
  // (and in any case after a minute).
  auto frames = corvex::testkit::Run({"timeout", "60", "ffmpeg", "-v", "error", "-live_start_index",
                                      "0", "-i", m3u8.string(), "-t", "5", "-f", "null", "-"},
                                     "", true);
  EXPECT_EQ(frames.exit_code, 0) << frames.output;
  EXPECT_EQ(frames.output, "") << "the segments decode without errors";
}

}  // namespace
}  // namespace corvex::relay::media::stream
