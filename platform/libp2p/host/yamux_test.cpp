// The secure channel's framing and the yamux write order, on two ends of a socket pair. The
// channel ends use fixed transport keys (the handshake has its own tests in host_test.cpp).
#include "platform/libp2p/host/yamux.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/libp2p/host/noise.h"
#include "platform/net/tcp.h"

namespace corvex::libp2p::host {
namespace {

using namespace std::chrono_literals;

struct Ends {
  std::unique_ptr<SecureConn> ours, theirs;
};

Ends MakeEnds() {
  static constexpr uint8_t kOne[32] = {1}, kTwo[32] = {2};
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {SecureConn::FromKeys(std::make_unique<net::TcpConn>(fds[0]), kOne, kTwo),
          SecureConn::FromKeys(std::make_unique<net::TcpConn>(fds[1]), kTwo, kOne)};
}

std::vector<uint8_t> Random(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Sealing a message from pieces gives the bytes of sealing it whole: the wire is the same
// whichever way a writer hands its frames over.
TEST(SecureConn, SealingFromPiecesMatchesSealingWhole) {
  uint8_t key[32] = {9};
  CipherState whole, pieces;
  whole.SetKey(key);
  pieces.SetKey(key);
  auto msg = Random(70000, 1);
  for (size_t cut : {size_t{0}, size_t{12}, size_t{4096}, size_t{65519}}) {
    SCOPED_TRACE(cut);
    std::span<const uint8_t> m(msg.data(), 65519);
    std::vector<uint8_t> a;
    ASSERT_TRUE(whole.Encrypt({}, m, &a));
    std::vector<uint8_t> b(m.size() + 16);
    const std::span<const uint8_t> parts[] = {m.first(cut), m.subspan(cut)};
    ASSERT_TRUE(pieces.EncryptTo({}, parts, b.data()));
    EXPECT_EQ(a, b);
  }
}

// Writes of every size come out whole and in order through reads of every size (frames
// opened in place, the input buffer compacted between them), and a frame damaged on the wire
// ends the reading with an error, handing out none of its bytes.
TEST(SecureConn, FramesReadBackThroughAnyReadSizeAndDamageIsRefused) {
  auto ends = MakeEnds();
  std::vector<uint8_t> sent;
  std::thread writer([&] {
    size_t sizes[] = {1, 65519, 65520, 3 * 65519 + 7, 0, 12, 200000};
    uint64_t seed = 0;
    for (size_t n : sizes) {
      auto m = Random(n, ++seed);
      ASSERT_TRUE(ends.theirs->Write(m)) << "write of " << n;
      sent.insert(sent.end(), m.begin(), m.end());
    }
    auto head = Random(12, 50), body = Random(1000, 51);
    SecureConn::Message two[] = {{head, body}, {body, {}}};
    ASSERT_TRUE(ends.theirs->WriteMessages(two));
    sent.insert(sent.end(), head.begin(), head.end());
    sent.insert(sent.end(), body.begin(), body.end());
    sent.insert(sent.end(), body.begin(), body.end());
    // A frame whose ciphertext was changed in transit.
    std::vector<uint8_t> forged = {0x00, 0x20};
    auto junk = Random(32, 60);
    forged.insert(forged.end(), junk.begin(), junk.end());
    ASSERT_TRUE(ends.theirs->tcp().Write(forged));
  });
  std::vector<uint8_t> got;
  size_t read_sizes[] = {1, 7, 4096, 65536, 300000};
  Status end;
  for (size_t i = 0;; i++) {
    std::vector<uint8_t> buf(read_sizes[i % std::size(read_sizes)]);
    auto n = ends.ours->Read(buf);
    if (!n) {
      end = Fail(n.error());
      break;
    }
    ASSERT_GT(*n, 0u) << "the channel ended before the damaged frame";
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the bytes read differ from those written";
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "noise: message does not authenticate");
}

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// While bulk writers wait for a peer that reads nothing, a small write returns at once and a
// ping from the peer is answered: both go out right behind the data frame in progress, ahead
// of the bulk frames still waiting, so a busy connection keeps answering its keep-alives.
TEST(Yamux, PingAnswersAndSmallWritesGoAheadOfWaitingBulkData) {
  auto ends = MakeEnds();
  auto peer = std::move(ends.theirs);
  auto session = YamuxSession::Create(
      std::move(ends.ours), true, [](std::shared_ptr<YamuxStream> s) { s->Reset(); }, nullptr);
  session->Start();

  constexpr int kBulk = 8;  // 8 streams x 256 KiB: far more than the socket pair holds
  std::vector<std::shared_ptr<YamuxStream>> bulk;
  for (int i = 0; i < kBulk; i++) {
    auto s = session->OpenStream();
    ASSERT_TRUE(s) << "opening bulk stream " << i;
    bulk.push_back(*s);
  }
  auto small = session->OpenStream();
  ASSERT_TRUE(small) << "opening the small stream";
  std::vector<std::thread> writers;
  for (auto& s : bulk) {
    writers.emplace_back([s] { (void)s->Write(std::vector<uint8_t>(kYamuxInitialWindow, 0x42)); });
  }

  // The peer asks for a ping answer, then our small write goes out, all while it reads nothing.
  uint8_t ping[12] = {0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
  ASSERT_TRUE(peer->Write(ping));
  auto small_write = std::async(std::launch::async, [&] {
    return static_cast<bool>((*small)->Write(std::vector<uint8_t>(32, 0x07)));
  });
  ASSERT_EQ(small_write.wait_for(20s), std::future_status::ready)
      << "the small write waited behind the bulk data";
  EXPECT_TRUE(small_write.get());

  // Now the peer reads: count the bulk frames ahead of the answer and of the small frame.
  int bulk_frames = 0, ack_at = -1, small_at = -1;
  std::vector<uint8_t> hdr(12), body;
  while (ack_at < 0 || small_at < 0) {
    ASSERT_TRUE(peer->ReadFull(hdr))
        << "reading frames: ack at " << ack_at << ", small at " << small_at;
    uint32_t id = Be32(&hdr[4]), len = Be32(&hdr[8]);
    if (hdr[1] == 2 && (hdr[3] & 2)) {
      EXPECT_EQ(len, 0x1234u);
      ack_at = bulk_frames;
    }
    if (hdr[1] == 0) {
      body.resize(len);
      ASSERT_TRUE(peer->ReadFull(body));
      if (id == (*small)->id()) {
        EXPECT_EQ(len, 32u);
        small_at = bulk_frames;
      } else {
        bulk_frames++;
      }
    }
  }
  // The bulk frames ahead are those already on the socket and the one in progress; the other
  // writers' frames (32 in all) come after.
  EXPECT_LT(ack_at, 16) << "bulk frames ahead of the ping answer";
  EXPECT_LT(small_at, 16) << "bulk frames ahead of the small write";
  session->Close();
  for (auto& t : writers) t.join();
  session->Wait();
}

}  // namespace
}  // namespace corvex::libp2p::host
