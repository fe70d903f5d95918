/*
 * Runs real child processes to check the runner's results and error texts. The first test makes a
 * short clip with the encoder, probes it, then goes through the failures: a text file, output that
 * is not JSON, a program path that does not exist and a failed encode. The second cancels a
 * long-running child by timeout.
 */
#include "platform/ffmpeg/runner.h"

#include <gtest/gtest.h>

#include "platform/testkit/testkit.h"

namespace corvex::ffmpeg {
namespace {

TEST(FFmpegRunner, ProbeAndEncoderOutcomes) {
  if (!testkit::HaveProgram("ffmpeg") || !testkit::HaveProgram("ffprobe"))
    GTEST_SKIP() << "ffmpeg/ffprobe are not installed";
  testkit::TempDir dir;
  const std::string video = (dir.path() / "v.ts").string();
  const std::string text = (dir.path() / "t.txt").string();
  testkit::WriteFile(text, "this is not a video\n");

  SCOPED_TRACE("encoder makes a one-second clip");
  // The empty argv[0] makes the runner put in its default program name.
  ASSERT_TRUE(RunEncoder({"", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-c:v",
                          "mpeg2video", video}));

  auto probe = Probe({"", "-of", "json", "-show_format", video});
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_TRUE((*probe)["format"]["duration"].is_string());

  auto not_video = Probe({"", "-of", "json", "-show_format", text});
  ASSERT_FALSE(not_video);
  EXPECT_NE(not_video.error().message().find("ffprobe: exit status"), std::string::npos)
      << not_video.error().message();

  // A program that prints no JSON.
  auto not_json = Probe({"echo", "hello"});
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().message(), "echo: output is not a JSON object");

  auto missing = Probe({"/nonexistent/ffprobe", text});
  EXPECT_FALSE(missing);

  auto failed = RunEncoder({"", "-i", text, (dir.path() / "out.ts").string()});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "ffmpeg: exit status 1");
}

TEST(FFmpegRunner, CancelKillsTheChild) {
  auto [ctx, cancel] = sync::WithTimeout(sync::Context(), std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  // The child would sleep for 60 seconds, so an error within 30 shows that the 300 ms timeout cut
  // it short instead of the runner waiting it out.
  auto st = RunEncoder({"sleep", "60"}, ctx);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace corvex::ffmpeg
