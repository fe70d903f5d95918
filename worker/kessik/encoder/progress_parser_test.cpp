/*
 * Checks the parser of the encoder's progress feed in two ways: on short feeds with results worked
 * out by hand, and against a simple model that rescans the whole text after each chunk. The model
 * and the parser get the same chunks of a generated feed, and their steps must agree exactly until
 * the end mark is seen.
 */
#include "worker/kessik/encoder/progress_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <regex>

#include "worker/kessik/client/bodies.h"

namespace corvex::worker::kessik::encoder {
namespace {

// The plain reading: the whole text rescanned with the pattern after every chunk.
class Rescan {
 public:
  explicit Rescan(double duration) : duration_(duration) {}
  // The order of the checks is part of what is compared: the end mark wins over any time and
  // returns before a fraction is printed or remembered.
  ProgressParser::Step Feed(std::string_view chunk) {
    text_.append(chunk);
    static const std::regex re("out_time_ms=(\\d+)");
    std::string last;
    bool matched = false;
    for (auto it = std::sregex_iterator(text_.begin(), text_.end(), re);
         it != std::sregex_iterator(); ++it) {
      last = (*it)[1];
      matched = true;
    }
    ProgressParser::Step step;
    std::string fraction = matched ? client::FormatFixed2(std::stod(last) / duration_ / 1e6) : "";
    if (text_.find("progress=end") != std::string::npos) {
      step.end = true;
      step.progress = 100;
      return step;
    }
    if (!matched) {
      step.progress = 0;
      fraction = ".0";
    }
    // The comparison is on text, so ".0" (no time yet) followed by "0.00" (time zero) counts as a
    // change, though both mean 0 percent.
    if (fraction == previous_) return step;
    previous_ = fraction;
    step.print = fraction;
    // Multiplied as float and then widened, as the parser does; a calculation in double could
    // differ in the last bits and break the exact comparison.
    step.progress = static_cast<double>(std::stof(fraction) * 100.0f);
    return step;
  }

 private:
  double duration_;
  std::string text_, previous_;
};

// Four updates a second: 12 seconds give 49, from 0 to 12000000, and only the last says "end". The
// out_time_us and out_time lines resemble the wanted key and must be passed over.
std::string Feed(int seconds) {
  std::string s;
  for (int t = 0; t <= seconds * 4; ++t) {
    s += "frame=" + std::to_string(t * 6) + "\nfps=0.0\nbitrate=N/A\ntotal_size=0\n";
    s += "out_time_us=" + std::to_string(t * 250000) +
         "\nout_time_ms=" + std::to_string(t * 250000) +
         "\nout_time=00:00:00.000000\nspeed=1x\nprogress=" +
         (t == seconds * 4 ? "end" : "continue") + "\n";
  }
  return s;
}

TEST(KessikProgress, TwelveSecondSource) {
  ProgressParser p(12.0);
  auto a = p.Feed("frame=1\nout_time_ms=6000000\n");
  ASSERT_TRUE(a.print);
  EXPECT_EQ(*a.print, "0.50");
  ASSERT_TRUE(a.progress);
  EXPECT_DOUBLE_EQ(*a.progress, 50.0);
  EXPECT_FALSE(a.end);
  // The same fraction again changes nothing.
  auto same = p.Feed("progress=continue\nout_time_ms=6000001\n");
  EXPECT_FALSE(same.print);
  EXPECT_FALSE(same.progress);
  // The last time still stands at half the source, so the 100 comes from the end mark alone.
  auto end = p.Feed("progress=end\n");
  EXPECT_TRUE(end.end);
  EXPECT_DOUBLE_EQ(end.progress.value_or(-1), 100.0);
}

TEST(KessikProgress, NoTimeYetAndSplitItems) {
  ProgressParser p(10.0);
  auto first = p.Feed("frame=0\n");
  EXPECT_EQ(first.print.value_or("?"), ".0");
  EXPECT_DOUBLE_EQ(first.progress.value_or(-1), 0.0);
  // The key and its number arrive in pieces; only a whole item counts, and a number that
  // goes on in the next chunk is read again in full.
  EXPECT_EQ(p.Feed("out_ti").print, std::nullopt);
  // The 2 read so far is 2 microseconds, giving "0.00". The item stays in the tail, so the next
  // chunk makes it 2500000, a quarter of 10 seconds.
  auto part = p.Feed("me_ms=2");
  EXPECT_EQ(part.print.value_or("?"), "0.00");
  auto full = p.Feed("500000\nprogress=e");
  EXPECT_EQ(full.print.value_or("?"), "0.25");
  EXPECT_FALSE(full.end);
  EXPECT_TRUE(p.Feed("nd\n").end);
}

TEST(KessikProgress, ZeroDurationGivesNonFiniteFractions) {
  ProgressParser p(0);
  auto inf = p.Feed("out_time_ms=5\n");
  EXPECT_EQ(inf.print.value_or("?"), "+Inf");
  EXPECT_TRUE(std::isinf(inf.progress.value_or(0)));
  ProgressParser q(0);
  EXPECT_EQ(q.Feed("out_time_ms=0\n").print.value_or("?"), "NaN");
}

TEST(KessikProgress, SameResultsAsRescanningTheWholeText) {
  const std::string text = Feed(12);
  std::mt19937 rng(7);
  // Both keys are 12 characters long, so 11, 12 and 13 lie around that length; 1 cuts them at
  // every place.
  for (size_t size : {1, 2, 5, 11, 12, 13, 16, 100, 0}) {
    SCOPED_TRACE("chunk size " + std::to_string(size) + " (0: random)");
    ProgressParser fast(12.0);
    Rescan slow(12.0);
    size_t pos = 0, chunks = 0;
    bool ended = false;
    while (pos < text.size()) {
      size_t n = size ? size : 1 + rng() % 16;
      auto chunk = std::string_view(text).substr(pos, n);
      pos += chunk.size();
      auto a = fast.Feed(chunk);
      auto b = slow.Feed(chunk);
      ASSERT_EQ(a.end, b.end) << "chunk " << chunks;
      ASSERT_EQ(a.print, b.print) << "chunk " << chunks;
      ASSERT_EQ(a.progress, b.progress) << "chunk " << chunks;
      ++chunks;
      if (a.end) {
        ended = true;
        break;
      }
    }
    EXPECT_TRUE(ended) << "progress=end not seen";
    // One line feed follows the end mark, so chunks of one byte stop a byte short of the text's
    // end.
    EXPECT_GE(pos, text.size() - 1) << "the feed ended early";
  }
}

}  // namespace
}  // namespace corvex::worker::kessik::encoder
