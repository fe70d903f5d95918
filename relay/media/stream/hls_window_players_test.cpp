// The window's playlists as players read them: m3u8-parser (tests/interop) and ffprobe's
// HLS reader over real MPEG-TS segments that ffmpeg makes, served over HTTP on 127.0.0.1.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/http/local_server_test_util.h"
#include "platform/testkit/testkit.h"
#include "relay/media/stream/hls_window.h"

namespace corvex::relay::media::stream {
namespace {

// SeqNo stays 0 in every segment made here, so with equal data lengths only a distinct name keeps
// the window from ignoring the next one as a repeat.
std::shared_ptr<const HLSSegment> PlayerSeg(const std::string& name, double d,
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
  // The fourth addition pushes n0 out of the window of three, which raises the media sequence from
  // 0 to 1 and leaves the durations 3.2, 6 and 2.3745.
  for (int i = 0; i < 4; i++)
    ASSERT_TRUE(w->AddHLSSegment(PlayerSeg("n" + std::to_string(i), durations[i])));
  auto text = (*w->GetStreamPlaylist())->Encode();
  auto r = corvex::testkit::RunNode("m3u8_parser_oracle.mjs", {}, text);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto j = nlohmann::json::parse(r.output);
  EXPECT_EQ(j["version"], 3);
  EXPECT_EQ(j["mediaSequence"], 1);
  // The first segment's 4.004 needs a target of 5; the 6 s one raises it to 6, and the shorter
  // last segment leaves it there.
  EXPECT_EQ(j["targetDuration"], 6);
  EXPECT_EQ(j["endList"], false) << "a live playlist";
  ASSERT_EQ(j["segments"].size(), 3u) << text;
  // Durations as the playlist text gives them: 2.3745 reads back as 2.375.
  const double want[] = {3.2, 6, 2.375};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    std::string uri = j["segments"][i]["uri"];
    EXPECT_TRUE(uri.starts_with("0xabc_")) << uri;
    // n counts from 1 over the additions, so the three listed URIs end in _2, _3 and _4.
    EXPECT_TRUE(uri.ends_with("_" + std::to_string(i + 2) + ".ts")) << uri;
    EXPECT_DOUBLE_EQ(j["segments"][i]["duration"].get<double>(), want[i]);
  }
}

// A GET-only HTTP server for a fixed set of paths: what the HLS routes will serve, without
// the routes.
class FileServer {
 public:
  // A second Put on one path replaces the first.
  void Put(const std::string& path, std::string body, std::string type) {
    std::lock_guard lock(mu_);
    files_[path] = {std::move(body), std::move(type)};
  }
  std::string Url(const std::string& path) const { return server_.Url(path); }

 private:
  void Serve(http::Response& res, const http::Request& req) {
    std::lock_guard lock(mu_);
    auto it = files_.find(std::string(req.target()));
    // The target is matched whole, so the key needs its leading slash and a query string would
    // miss; HEAD gets 404 too.
    if (req.method() != boost::beast::http::verb::get || it == files_.end()) {
      res.result(boost::beast::http::status::not_found);
      return;
    }
    res.set(boost::beast::http::field::content_type, it->second.second);
    res.body() = it->second.first;
  }

  std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> files_;
  // Serve uses mu_ and files_, so both must exist before the first request and outlive the last
  // one.
  http::testutil::LocalServer server_{
      [this](http::Response& res, const http::Request& req, const http::RequestInfo&) {
        Serve(res, req);
      }};  // last: stops first
};

TEST(HLSWindowPlayers, FfprobeReadsThePlaylistAndItsSegments) {
  if (!corvex::testkit::HaveProgram("ffmpeg") || !corvex::testkit::HaveProgram("ffprobe")) {
    GTEST_SKIP() << "ffmpeg not installed";
  }
  corvex::testkit::TempDir dir;
  auto w = BasicHLSVideoStream::NewBasicHLSVideoStream("0xfeed", 1, 3);
  ASSERT_TRUE(w);
  for (int i = 0; i < 4; i++) {
    auto ts = dir.path() / ("in" + std::to_string(i) + ".ts");
    // Offsets of 0, 2, 4 and 6 s put the separately encoded clips on one timeline, like cuts of a
    // single broadcast.
    auto made = corvex::testkit::Run(
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=10", "-t",
         "2", "-output_ts_offset", std::to_string(2 * i), "-c:v", "mpeg2video", "-f", "mpegts",
         ts.string()},
        "", true);
    ASSERT_EQ(made.exit_code, 0) << made.output;
    auto bytes = corvex::testkit::ReadFile(ts);
    ASSERT_TRUE(w->AddHLSSegment(
        PlayerSeg("seg" + std::to_string(i), 2, std::vector<uint8_t>(bytes.begin(), bytes.end()))));
  }
  auto pl = *w->GetStreamPlaylist();
  // Serve what the routes would: the playlist text and each listed segment under its URI.
  FileServer http;
  for (unsigned i = 0; i < pl->Count(); i++) {
    // Segments is read as a ring of 500 slots: one segment has slid out, so the oldest listed one
    // is in slot 1, and i = 0, 1, 2 reads slots 1, 2 and 3.
    const auto& uri = pl->Segments[(i + 1) % 500]->URI;
    auto seg = w->GetHLSSegment(uri);
    ASSERT_TRUE(seg) << uri;
    http.Put("/" + uri, std::string((*seg)->Data.begin(), (*seg)->Data.end()), "video/mp2t");
  }
  // The listed URIs are bare names, which a player resolves against the playlist's own URL, so
  // playlist and segments both sit at the root.
  http.Put("/live.m3u8", pl->Encode(), "application/vnd.apple.mpegurl");
  const auto m3u8 = http.Url("/live.m3u8");
  auto probe = corvex::testkit::Run({"timeout", "60", "ffprobe", "-v", "error", "-show_entries",
                                     "format=format_name,nb_streams", "-of", "json", m3u8},
                                    "", true);
  ASSERT_EQ(probe.exit_code, 0) << probe.output;
  auto j = nlohmann::json::parse(probe.output);
  EXPECT_EQ(j["format"]["format_name"], "hls");
  EXPECT_GE(j["format"]["nb_streams"].get<int>(), 1);
  // A live playlist never ends: read its 6 s from the first listed segment and stop at 5 s
  // (and in any case after a minute).
  auto frames = corvex::testkit::Run({"timeout", "60", "ffmpeg", "-v", "error", "-live_start_index",
                                      "0", "-i", m3u8, "-t", "5", "-f", "null", "-"},
                                     "", true);
  EXPECT_EQ(frames.exit_code, 0) << frames.output;
  // ffmpeg can pass over a damaged frame and still exit with 0, so the empty error log is the
  // stronger check.
  EXPECT_EQ(frames.output, "") << "the segments decode without errors";
}

}  // namespace
}  // namespace corvex::relay::media::stream
