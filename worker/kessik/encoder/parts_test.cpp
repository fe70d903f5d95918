// The job's pure parts: command lines, file names, job IDs, key files, the probe's duration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/testkit/testkit.h"
#include "worker/kessik/encoder/command_lines.h"
#include "worker/kessik/encoder/encoder.h"
#include "worker/kessik/encoder/job_files.h"
#include "worker/kessik/encoder/key_files.h"

namespace corvex::worker::kessik::encoder {
namespace {

// The lists are compared element by element, so the order of the options counts as well as their
// values.
TEST(KessikCommandLines, JobEncodingAt720p) {
  auto rates = client::GetResolutionInfo(720);
  ASSERT_TRUE(rates);
  const std::string pattern = SegmentPattern("/d/Upload/j1", 720);
  // The pattern ends its folder with two slashes where the playlist path has one. POSIX reads
  // repeated slashes inside a path as one, so both name the same folder.
  EXPECT_EQ(pattern, "/d/Upload/j1//720p_%05d.ts");
  EXPECT_EQ(PlaylistPath("/d/Upload/j1", 720), "/d/Upload/j1/720p.m3u8");
  auto opts = JobEncoderOptions(*rates, "http://127.0.0.1:18877", pattern);
  // At 720 lines the video rate, its maximum, its minimum and the buffer are all 3M. The forced
  // key frames fall at 0, 2, 4 seconds and so on, because n_forced counts those already made; each
  // 2-second segment can therefore start on a key frame. A group of 60 frames spans the same 2
  // seconds at 30 frames per second.
  const std::vector<std::string> want{"-c:v",
                                      "libx264",
                                      "-c:a",
                                      "aac",
                                      "-x264-params",
                                      "nal-hrd=cbr:force-cfr=1",
                                      "-preset",
                                      "slow",
                                      "-g",
                                      "60",
                                      "-sc_threshold",
                                      "0",
                                      "-keyint_min",
                                      "60",
                                      "-b:a",
                                      "192K",
                                      "-b:v",
                                      "3M",
                                      "-maxrate:v",
                                      "3M",
                                      "-minrate:v",
                                      "3M",
                                      "-bufsize:v",
                                      "3M",
                                      "-progress",
                                      "http://127.0.0.1:18877",
                                      "-hls_time",
                                      "2",
                                      "-hls_segment_type",
                                      "mpegts",
                                      "-hls_list_size",
                                      "0",
                                      "-hls_segment_filename",
                                      pattern,
                                      "-force_key_frames",
                                      "expr:gte(t,n_forced*2)"};
  EXPECT_EQ(opts, want);
  ASSERT_EQ(opts.size(), 36u);
  auto argv = EncoderArgv("ffmpeg", "/d/Download/j1", opts, "/d/Upload/j1/720p.m3u8");
  // Six arguments surround the 36 options: the program, "-i", the input, "-f" and "hls" before
  // them, and the playlist after them. The size is asserted because the lines below read the first
  // five elements and the last.
  ASSERT_EQ(argv.size(), 36u + 6);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 5),
            (std::vector<std::string>{"ffmpeg", "-i", "/d/Download/j1", "-f", "hls"}));
  EXPECT_EQ(argv.back(), "/d/Upload/j1/720p.m3u8");
}

TEST(KessikCommandLines, ReencodeAndProbe) {
  auto rates = client::GetResolutionInfo(1080);
  ASSERT_TRUE(rates);
  auto opts = ReencodeOptions(*rates, "p");
  // This list differs from the job's in three ways: the buffer is twice the rate (10M against 5M),
  // there is no "-progress" pair, and the audio rate comes before the x264 parameters. That leaves
  // 34 elements instead of 36.
  const std::vector<std::string> want{"-c:v",
                                      "libx264",
                                      "-c:a",
                                      "aac",
                                      "-b:a",
                                      "256K",
                                      "-x264-params",
                                      "nal-hrd=cbr:force-cfr=1",
                                      "-b:v",
                                      "5M",
                                      "-maxrate:v",
                                      "5M",
                                      "-minrate:v",
                                      "5M",
                                      "-bufsize:v",
                                      "10M",
                                      "-preset",
                                      "slow",
                                      "-g",
                                      "60",
                                      "-sc_threshold",
                                      "0",
                                      "-keyint_min",
                                      "60",
                                      "-hls_time",
                                      "2",
                                      "-hls_segment_type",
                                      "mpegts",
                                      "-hls_list_size",
                                      "0",
                                      "-hls_segment_filename",
                                      "p",
                                      "-force_key_frames",
                                      "expr:gte(t,n_forced*2)"};
  EXPECT_EQ(opts, want);
  // An empty program name is passed through as the first argument, not replaced by a default. The
  // probed file comes last.
  EXPECT_EQ(ProbeArgv("", "/f"),
            (std::vector<std::string>{"", "-of", "json", "-show_streams", "-show_format", "/f"}));
}

TEST(KessikJobFiles, OnlyPlainComponentsAreJobIds) {
  // Only the exact names "." and ".." are special to the file system, so "..." and "x..y" must
  // pass. A check that refused two dots anywhere would fail here.
  for (const char* ok : {"job-1", "A.b_c-9", "...", "x..y"}) EXPECT_TRUE(IsSafeJobId(ok)) << ok;
  // The ID becomes the last component of the upload and download paths. An empty one would name
  // the parent folder itself, and one with a slash or equal to ".." would lead to another folder.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "/abs", "a b", "a\nb", "ä", "a\\b"})
    EXPECT_FALSE(IsSafeJobId(bad)) << bad;
  EXPECT_EQ(UploadFolder("/data", "j"), "/data/Upload/j");
  EXPECT_EQ(DownloadFilePath("/data", "j"), "/data/Download/j");
  // With an empty base the path is relative; a slash put in front regardless would turn it into
  // one at the root.
  EXPECT_EQ(DownloadFilePath("", "j"), "Download/j");
}

TEST(KessikKeyFiles, WritesKeyAndKeyInfo) {
  testkit::TempDir dir;
  // The 32 digits stand for 16 bytes, the first of them zero. Code that treated the key as a C
  // string would write an empty file, and the comparison with the raw bytes would show it.
  const std::string key_hex = "000102030405060708090a0b0c0d0e0f";
  auto files = WriteKeyFiles(dir.str(), {"vid-1", key_hex, "0x0f0e0d0c0b0a09080706050403020100"},
                             "https://dispatch.test/");
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(testkit::ReadFile(files->key_path), testkit::FromHex(key_hex));
  EXPECT_EQ(testkit::FileMode(files->key_path), 0600u);
  // ffmpeg reads this file by position: the key's address for the playlist, the local path of the
  // key, then the IV. The base address already ends in a slash and gets no second one, and the IV
  // keeps its "0x" prefix.
  EXPECT_EQ(testkit::ReadFile(files->keyinfo_path),
            "https://dispatch.test/key/vid-1\n" + dir.str() +
                "/key\n0x0f0e0d0c0b0a09080706050403020100\n");

  // A key file left with a wider mode is narrowed when written again.
  ::chmod(files->key_path.c_str(), 0644);
  // A mode given when opening a file applies only if the file is created, so an existing one must
  // be narrowed explicitly. This call also shows that an empty IV is accepted.
  ASSERT_TRUE(WriteKeyFiles(dir.str(), {"vid-1", key_hex, ""}, "https://dispatch.test/"));
  EXPECT_EQ(testkit::FileMode(files->key_path), 0600u);
}

TEST(KessikKeyFiles, RefusesValuesThatWouldBendTheKeyInfo) {
  testkit::TempDir dir;
  // A well-formed key of 32 digits, so that each case below fails only for the field it spoils.
  // The "zz" case replaces two digits and keeps the length at 32, leaving the digits as the sole
  // reason to refuse it.
  const std::string key_hex(32, 'a');
  struct Case {
    client::DRMKey key;
    const char* why;
  } cases[] = {
      {{"v\n/etc/other-key", key_hex, "00"}, "video ID with a line feed"},
      {{"v\r", key_hex, "00"}, "video ID with a carriage return"},
      {{"v", key_hex, "00\n/tmp/k"}, "IV with a line feed"},
      {{"v", key_hex, "0xzz"}, "IV not hex"},
      {{"v", "abc", "00"}, "key of odd length"},
      {{"v", "zz" + key_hex.substr(2), "00"}, "key not hex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(WriteKeyFiles(dir.str(), c.key, "https://dispatch.test/"));
    // The cases share one folder, so a key info file left by one of them would fail the later ones
    // too. Its absence shows that the values are checked before this file is written.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "keyinfo"));
  }
}

// A probe without a format object counts as a duration of 0, while a format object must hold a
// duration that is text and reads as a number. The number 12 is therefore refused although
// "12.000000" is taken.
TEST(KessikProbe, Duration) {
  using nlohmann::json;
  struct Case {
    json probe;
    bool ok;
    double want;
  } cases[] = {
      {json{{"format", {{"duration", "12.000000"}}}}, true, 12.0},
      {json{{"format", {{"duration", "6.02"}}}}, true, 6.02},
      {json{{"streams", json::array()}}, true, 0.0},  // no format: 0
      {json{{"format", "x"}}, true, 0.0},
      {json{{"format", json::object()}}, false, 0},
      {json{{"format", {{"duration", 12}}}}, false, 0},
      {json{{"format", {{"duration", "N/A"}}}}, false, 0},
      {json{{"format", {{"duration", ""}}}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe.dump());
    auto d = Encoder::ProbeDuration(c.probe);
    // Asserted, since reading the value of a failed result below would not be valid. A mismatch
    // ends the whole test, and the traced JSON tells which case it was.
    ASSERT_EQ(d.has_value(), c.ok);
    if (c.ok) {
      EXPECT_DOUBLE_EQ(*d, c.want);
    }
  }
}

}  // namespace
}  // namespace corvex::worker::kessik::encoder
