// The progress listener over a real connection, with the duration known at its opening
// or given only after the feed has arrived (the encoder starts while the source is probed).
#include "worker/kessik/encoder/progress_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "platform/net/tcp.h"

namespace corvex::worker::kessik::encoder {
namespace {

// A twelve-second source's feed, as the encoder writes it.
constexpr std::string_view kFeed =
    "frame=10\nout_time_ms=0\nprogress=continue\n"
    "frame=90\nout_time_ms=3000000\nprogress=continue\n"
    "frame=180\nout_time_ms=6000000\nprogress=continue\n"
    "frame=360\nout_time_ms=12000000\nprogress=end\n";

enum class DurationGiven { kAtOpen, kAfterTheFeed, kNever };

// The sink's values for the whole feed, sent in one write (so that the listener's reads
// of 16 bytes cut it at the same places every time).
std::vector<double> ReadFeed(DurationGiven when) {
  std::vector<double> seen;
  auto sink = [&seen](double p) { seen.push_back(p); };
  auto listener = when == DurationGiven::kAtOpen ? ProgressListener::Open("0", 12.0, sink)
                                                 : ProgressListener::Open("0", sink);
  if (!listener) {
    ADD_FAILURE() << "open: " << listener.error().message();
    return seen;
  }
  const std::string addr = (*listener)->address();
  uint16_t port = 0;
  std::string_view digits = std::string_view(addr).substr(addr.rfind(':') + 1);
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  auto conn = net::Dial(sync::Context(), "127.0.0.1", port, std::chrono::seconds(30));
  if (!conn) {
    ADD_FAILURE() << "dial " << addr << ": " << conn.error().message();
    return seen;
  }
  auto st = (*conn)->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kFeed.data()), kFeed.size()));
  if (!st) ADD_FAILURE() << "write: " << st.error().message();
  // The listener closes its side once it has read the feed to its end.
  if (auto st = (*conn)->CloseWrite(); !st) ADD_FAILURE() << "close: " << st.error().message();
  uint8_t byte[1];
  auto end = (*conn)->Read(byte);
  EXPECT_TRUE(!end || *end == 0) << "the listener wrote to the encoder";
  (*conn)->Close();
  (*listener)->Close();
  if (when == DurationGiven::kAfterTheFeed) (*listener)->SetDuration(12.0);
  return seen;
}

TEST(KessikProgressListener, TheFeedReadBeforeTheDurationCounts) {
  auto at_open = ReadFeed(DurationGiven::kAtOpen);
  ASSERT_FALSE(at_open.empty());
  EXPECT_DOUBLE_EQ(at_open.back(), 100.0);
  EXPECT_NE(std::find(at_open.begin(), at_open.end(), 25.0), at_open.end());
  EXPECT_NE(std::find(at_open.begin(), at_open.end(), 50.0), at_open.end());
  EXPECT_EQ(ReadFeed(DurationGiven::kAfterTheFeed), at_open)
      << "the feed kept until the duration was known reads differently";
  EXPECT_TRUE(ReadFeed(DurationGiven::kNever).empty())
      << "a feed without a duration reached the sink";
}

}  // namespace
}  // namespace corvex::worker::kessik::encoder
