/*
 * Checks the compressor by itself, then the sender against a real loopback socket. Datagrams are
 * read back from the receiver in the order sent, so each step must consume all that it caused
 * before the next one starts. Sizes sit on both sides of each limit, and Gunzip turns the received
 * bytes back into text for comparison.
 */
#include "platform/gelf/udp_writer.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/gelf/gzip.h"
#include "platform/gelf/udp_receiver_test_util.h"

namespace corvex::gelf {
namespace {

using testutil::Gunzip;
using testutil::UdpReceiver;

std::string RandomText(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Gives '!' (33) to 'z' (122), about 6.5 bits of information per byte, so gzip can save only
  // about a fifth.
  for (auto& c : s) c = static_cast<char>('!' + rng() % 90);  // barely compressible
  return s;
}

TEST(Gzip, RoundTripsAndIsAGzipMember) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{200}, size_t{300000}}) {
    SCOPED_TRACE(n);
    std::string in = RandomText(n, static_cast<uint32_t>(n));
    auto z = GzipFast(in);
    ASSERT_TRUE(z.has_value());
    // A gzip member has at least a 10-byte header and an 8-byte trailer, even for empty input.
    ASSERT_GE(z->size(), 18u);
    EXPECT_EQ(static_cast<uint8_t>((*z)[0]), 0x1f);
    EXPECT_EQ(static_cast<uint8_t>((*z)[1]), 0x8b);
    EXPECT_EQ(Gunzip(*z), in);
  }
}

// The three sizes of message: one datagram, chunks, and too many chunks (not sent).
TEST(UdpWriter, OneDatagramChunksOrNothingAtTheThresholds) {
  UdpReceiver rx;
  auto w = UdpWriter::Dial(rx.address());
  ASSERT_TRUE(w.has_value()) << w.error().message();

  // Exactly kMaxDatagram compressed bytes still go in one datagram; one more is chunked.
  for (size_t extra : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(extra);
    // WriteCompressed does not look at the content, so plain filler gives an exact size that real
    // compression could not.
    std::string z(kMaxDatagram + extra, 'z');
    ASSERT_TRUE((*w)->WriteCompressed(z).has_value());
    auto first = rx.Receive();
    ASSERT_TRUE(first.has_value()) << "step: first datagram";
    if (extra == 0) {
      EXPECT_EQ(*first, z);
    } else {
      ASSERT_EQ(first->size(), kMaxDatagram);
      EXPECT_EQ(first->substr(0, 2), "\x1e\x0f");
      EXPECT_EQ(static_cast<uint8_t>((*first)[10]), 0);
      EXPECT_EQ(static_cast<uint8_t>((*first)[11]), 2);
      auto second = rx.Receive();
      ASSERT_TRUE(second.has_value()) << "step: second chunk";
      // 12 + 1421 - 1408 = 25 bytes.
      EXPECT_EQ(second->size(), kChunkHeader + z.size() - kChunkPayload);
      EXPECT_EQ(second->substr(2, 8), first->substr(2, 8)) << "one ID for all chunks";
      EXPECT_EQ(static_cast<uint8_t>((*second)[10]), 1);
    }
  }

  // 20 KB of barely compressible text: chunks of 1408 bytes in order, reassembled and
  // gunzipped to the message.
  std::string msg = RandomText(20000, 7);
  ASSERT_TRUE((*w)->WriteMessage(msg).has_value());
  std::string joined, id;
  size_t count = 0;
  // The count is unknown until the first chunk is read, so zero lets the loop in once.
  for (size_t i = 0; count == 0 || i < count; i++) {
    auto d = rx.Receive();
    ASSERT_TRUE(d.has_value()) << "step: chunk " << i;
    ASSERT_GT(d->size(), kChunkHeader);
    EXPECT_LE(d->size(), kMaxDatagram);
    if (i == 0) {
      id = d->substr(2, 8);
      count = static_cast<uint8_t>((*d)[11]);
      ASSERT_GT(count, 1u);
    }
    EXPECT_EQ(d->substr(2, 8), id);
    EXPECT_EQ(static_cast<uint8_t>((*d)[10]), i);
    if (i + 1 < count) {
      EXPECT_EQ(d->size(), kMaxDatagram);
    }
    joined += d->substr(kChunkHeader);
  }
  EXPECT_EQ(Gunzip(joined), msg);

  // 128 chunks still go; 129 do not, and nothing of them reaches the wire.
  std::string max_z(kChunkPayload * kMaxChunks, 'm');
  ASSERT_TRUE((*w)->WriteCompressed(max_z).has_value());
  for (size_t i = 0; i < kMaxChunks; i++) {
    auto d = rx.Receive();
    ASSERT_TRUE(d.has_value()) << "step: chunk " << i << " of 128";
    EXPECT_EQ(static_cast<uint8_t>((*d)[11]), kMaxChunks);
  }
  EXPECT_FALSE((*w)->WriteCompressed(max_z + "x").has_value());
  // 300000 characters at about 6.5 bits each stay near 243000 bytes, above the 180224 that 128
  // chunks hold.
  EXPECT_FALSE((*w)->WriteMessage(RandomText(300000, 9)).has_value());
  ASSERT_TRUE((*w)->WriteCompressed("after").has_value());
  // Had either refused message sent a chunk, that chunk would be queued ahead of this one and be
  // returned instead.
  EXPECT_EQ(rx.Receive(), "after") << "an oversized message sent nothing";
}

TEST(UdpWriter, DialRefusesAddressesItCannotUse) {
  // In turn: nothing at all, no port, an empty port, an IPv6 literal without brackets, and a name
  // under the reserved .invalid domain.
  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:", "::1:12201", "no-such-host.invalid:1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(UdpWriter::Dial(bad).has_value());
  }
}

}  // namespace
}  // namespace corvex::gelf
