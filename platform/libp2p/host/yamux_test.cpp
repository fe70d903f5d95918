// The secure channel's framing and the yamux write order, on two ends of a socket pair. The
// channel ends use fixed transport keys (the handshake has its own tests in host_test.cpp).
#include "platform/libp2p/host/yamux.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "platform/libp2p/host/echo_host_test_util.h"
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

// The reading tests run twice: the reader on the socket itself, and the socket read ahead
// on the connection's own thread.
class SecureConnReading : public testing::TestWithParam<bool> {
 protected:
  Ends MakeReadingEnds() {
    auto ends = MakeEnds();
    if (GetParam()) ends.ours->StartReadAhead();
    return ends;
  }
};
INSTANTIATE_TEST_SUITE_P(Modes, SecureConnReading, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "ReadAhead" : "Direct";
                         });

// Writes of every size come out whole and in order through reads of every size (frames
// opened in place, the input buffer compacted between them), and a frame damaged on the wire
// ends the reading with an error, handing out none of its bytes.
TEST_P(SecureConnReading, FramesReadBackThroughAnyReadSizeAndDamageIsRefused) {
  auto ends = MakeReadingEnds();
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

// Pieces taken out of the channel, mixed with plain reads, give the bytes written in order,
// each within one frame and no larger than asked, whether the frame's buffer is handed over
// (a large frame read whole) or copied (part of a frame, or a small frame in a large buffer).
TEST_P(SecureConnReading, PiecesAndReadsTogetherGiveTheBytesInOrder) {
  auto ends = MakeReadingEnds();
  const size_t sizes[] = {65519, 5000, 100, 65519, 70000, 4096, 65519};
  std::vector<uint8_t> sent;
  std::thread writer([&] {
    uint64_t seed = 100;
    for (size_t n : sizes) {
      auto m = Random(n, ++seed);
      ASSERT_TRUE(ends.theirs->Write(m)) << "write of " << n;
      sent.insert(sent.end(), m.begin(), m.end());
    }
    (void)ends.theirs->tcp().CloseWrite();
  });
  std::vector<uint8_t> got;
  const size_t asks[] = {65519, 12, 1 << 20, 3000, 65536, 7};
  for (size_t i = 0;; i++) {
    size_t ask = asks[i % std::size(asks)];
    if (i % 3 == 2) {
      std::vector<uint8_t> buf(ask);
      auto n = ends.ours->Read(buf);
      ASSERT_TRUE(n) << "read " << i << ": " << n.error().message();
      if (*n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      continue;
    }
    if (got.size() == std::accumulate(std::begin(sizes), std::end(sizes), size_t{0})) break;
    auto p = ends.ours->ReadPiece(ask);
    ASSERT_TRUE(p) << "piece " << i << " after " << got.size() << " bytes: " << p.error().message();
    ASSERT_GT(p->size, 0u);
    ASSERT_LE(p->size, std::min(ask, kMaxNoisePlaintext)) << "piece " << i;
    got.insert(got.end(), p->data, p->data + p->size);
  }
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the bytes taken differ from those written";
  auto end = ends.ours->ReadPiece(10);
  ASSERT_FALSE(end) << "a piece past the end";
  EXPECT_EQ(end.error().message(), net::kErrUnexpectedEof.message());
}

// The before-wait hook runs on the reader's thread, once the input it has is used up and
// before it sleeps: here the writer sends its second frame only after the hook has run.
TEST_P(SecureConnReading, BeforeWaitRunsOnTheReaderWhenTheInputRunsOut) {
  auto ends = MakeEnds();
  std::promise<void> hooked;
  bool once = false;
  std::thread::id hook_thread;
  ends.ours->set_before_wait([&] {
    hook_thread = std::this_thread::get_id();
    if (!std::exchange(once, true)) hooked.set_value();
  });
  if (GetParam()) ends.ours->StartReadAhead();
  auto first = Random(65519, 7), second = Random(100, 8);
  std::thread writer([&] {
    ASSERT_TRUE(ends.theirs->Write(first));
    ASSERT_EQ(hooked.get_future().wait_for(60s), std::future_status::ready)
        << "the reader never said it would wait";
    ASSERT_TRUE(ends.theirs->Write(second));
  });
  std::vector<uint8_t> got(first.size() + second.size());
  ASSERT_TRUE(ends.ours->ReadFull(got)) << "reading both frames";
  writer.join();
  EXPECT_TRUE(std::equal(first.begin(), first.end(), got.begin()));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), got.begin() + 65519));
  EXPECT_EQ(hook_thread, std::this_thread::get_id()) << "the hook ran on another thread";
}

// A connection that reads ahead of a reader that has stopped reading (its frames waiting in
// full, the reading thread holding one more it has no room for, the writer with more to send)
// closes at once: later reads fail as closed, and destroying the connection ends its reading
// thread.
TEST(SecureConn, ReadingAheadOfAStoppedReaderEndsAtClose) {
  auto ends = MakeEnds();
  ends.ours->StartReadAhead();
  auto one = Random(65519, 9);
  constexpr uint64_t kWire = 2 + 65519 + 16;  // one frame on the socket
  std::vector<uint8_t> buf(one.size());
  ASSERT_TRUE(ends.theirs->Write(one));
  ASSERT_TRUE(ends.ours->ReadFull(buf)) << "the first frame";
  // More than the reading thread may hold; the writer stops when the socket's buffers are
  // full too, and fails once its peer is gone.
  std::thread writer([&] {
    for (size_t i = 0; i < 4 * SecureConn::kReadAhead; i++) {
      if (!ends.theirs->Write(one)) break;
    }
  });
  // Waits (in seconds, not a sleep's guess) until the reading thread has taken the first
  // frame, the frames it holds and the one it cannot hand on, off the socket. What the socket
  // holds beyond those is no measure: a socket pair lets a blocked writer go on only once
  // its unread bytes fall to a quarter of its send buffer, less than one frame, so the
  // writer may stop with under a frame left unread.
  const uint64_t held = (1 + SecureConn::kReadAhead + 1) * kWire;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && ends.ours->tcp().traffic().read < held) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(ends.ours->tcp().traffic().read, held) << "the reading thread stopped short";
  // And it reads no frame beyond that one (at most the next frame's length prefix with it).
  EXPECT_LE(ends.ours->tcp().traffic().read, held + 2) << "read ahead past its bound";
  ends.ours->Close();
  auto after = ends.ours->Read(buf);
  ends.ours.reset();  // joins the reading thread
  ends.theirs->Close();
  writer.join();
  ASSERT_FALSE(after) << "a read after Close";
  EXPECT_TRUE(after.error().Is(net::kErrClosed)) << after.error().message();
}

// Writes handed to the write-behind thread: calls of one to many messages (more than that
// thread holds at once, empty heads and bodies among them), between plain writes larger than
// a frame, come out whole and in order through a reader that reads ahead, and each call
// returns only once all of its frames are on the socket.
TEST(SecureConn, WritesBehindArriveInOrderAndAreOnTheSocketWhenTheyReturn) {
  auto ends = MakeEnds();
  ends.theirs->StartWriteBehind();
  ends.ours->StartReadAhead();
  std::vector<uint8_t> sent;
  auto write_all = [&] {
    constexpr size_t kHeld = SecureConn::kWriteBehind;
    const size_t counts[] = {2, 1, kHeld, kHeld + 1, 3 * kHeld + 5, 2};
    uint64_t seed = 300;
    for (size_t count : counts) {
      SCOPED_TRACE(count);
      std::vector<std::vector<uint8_t>> heads, bodies;
      for (size_t i = 0; i < count; i++) {
        heads.push_back(Random(i % 3 == 0 ? 0 : 12, ++seed));
        size_t room = kMaxNoisePlaintext - heads.back().size();
        bodies.push_back(Random(i % 4 == 1 ? 0 : room - (i % 5) * 1000, ++seed));
      }
      std::vector<SecureConn::Message> messages;
      size_t frame_bytes = 0;
      for (size_t i = 0; i < count; i++) {
        messages.push_back({heads[i], bodies[i]});
        frame_bytes += 2 + heads[i].size() + bodies[i].size() + 16;
        sent.insert(sent.end(), heads[i].begin(), heads[i].end());
        sent.insert(sent.end(), bodies[i].begin(), bodies[i].end());
      }
      auto before = ends.theirs->tcp().traffic().written;
      ASSERT_TRUE(ends.theirs->WriteMessages(messages)) << "writing the messages";
      EXPECT_EQ(ends.theirs->tcp().traffic().written - before, frame_bytes)
          << "the write returned before its frames were on the socket";
      auto plain = Random(200000, ++seed);
      ASSERT_TRUE(ends.theirs->Write(plain)) << "the plain write after them";
      sent.insert(sent.end(), plain.begin(), plain.end());
    }
  };
  std::thread writer([&] {
    write_all();
    EXPECT_TRUE(ends.theirs->tcp().CloseWrite());  // also after a failure: the reader ends
  });
  std::vector<uint8_t> got, buf(70000);
  while (true) {
    auto n = ends.ours->Read(buf);
    ASSERT_TRUE(n) << "reading: " << n.error().message();
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the bytes read differ from those written";
}

// A write behind whose socket is closed under it (its peer reading nothing) or whose peer is
// gone returns an error rather than waiting, and so does every write after it.
TEST(SecureConn, WriteBehindFailuresReachTheWriterAndStay) {
  auto big = Random(kMaxNoisePlaintext, 400);
  // 4 MiB: far more than the socket pair holds.
  const std::vector<SecureConn::Message> many(64, SecureConn::Message{big, {}});
  const SecureConn::Message two[] = {{big, {}}, {big, {}}};
  for (bool peer_gone : {false, true}) {
    SCOPED_TRACE(peer_gone ? "peer gone" : "closed under the writer");
    auto ends = MakeEnds();
    ends.theirs->StartWriteBehind();
    if (peer_gone) ends.ours.reset();
    auto write = std::async(std::launch::async, [&] { return ends.theirs->WriteMessages(many); });
    if (!peer_gone) {
      // Closed once the write is under way (bounded in seconds; the socket takes the first
      // frames at once).
      auto deadline = std::chrono::steady_clock::now() + 20s;
      while (ends.theirs->tcp().traffic().written == 0 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_GT(ends.theirs->tcp().traffic().written, 0u) << "the write never began";
      ends.theirs->Close();
    }
    ASSERT_EQ(write.wait_for(20s), std::future_status::ready) << "the writer was left waiting";
    EXPECT_FALSE(write.get()) << "the failed write";
    EXPECT_FALSE(ends.theirs->WriteMessages(two)) << "a write of two after the failure";
    EXPECT_FALSE(ends.theirs->Write(std::vector<uint8_t>(10, 1))) << "a write of one after it";
  }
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
  EXPECT_TRUE(session->Start());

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
  // The session must have queued the ping's answer before the peer reads: once the peer
  // reads, the socket drains and bulk frames flow, so a ping still unanswered then (a
  // reader slow to run on a loaded machine) would be answered behind any number of them.
  // That the socket holds nothing unread is not enough: the connection's read-ahead thread
  // may have taken the ping in while the session's reader had yet to see it.
  const auto ping_deadline = std::chrono::steady_clock::now() + 20s;
  while (session->pings_answered() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), ping_deadline)
        << "the session did not answer the ping within 20 s";
    std::this_thread::sleep_for(1ms);
  }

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

// A frame that does not authenticate (opened in place, in the buffer the session would have
// handed to the stream) ends the session: the reason reaches its owner, the stream that had
// data under way fails rather than ending cleanly, and the peer sees the connection closed.
TEST(Yamux, AFrameThatDoesNotAuthenticateEndsTheSession) {
  auto ends = MakeEnds();
  auto peer = std::move(ends.theirs);
  std::promise<std::string> closed;
  std::promise<std::shared_ptr<YamuxStream>> accepted;
  auto session = YamuxSession::Create(
      std::move(ends.ours), false, [&](std::shared_ptr<YamuxStream> s) { accepted.set_value(s); },
      [&](const Error& why) { closed.set_value(why ? why.message() : "clean end"); });
  EXPECT_TRUE(session->Start());

  // Stream 1 opened, 100000 bytes of data (more than one frame buffer holds), then a frame
  // changed in transit.
  uint8_t syn[12] = {0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0};
  ASSERT_TRUE(peer->Write(syn));
  auto payload = Random(100000, 500);
  std::vector<uint8_t> data(12 + payload.size());
  uint8_t hdr[12] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0x01, 0x86, 0xa0};
  memcpy(data.data(), hdr, 12);
  memcpy(data.data() + 12, payload.data(), payload.size());
  ASSERT_TRUE(peer->Write(data));
  std::vector<uint8_t> forged = {0x00, 0x40};
  auto junk = Random(64, 501);
  forged.insert(forged.end(), junk.begin(), junk.end());
  ASSERT_TRUE(peer->tcp().Write(forged));

  auto stream = accepted.get_future();
  ASSERT_EQ(stream.wait_for(20s), std::future_status::ready) << "stream 1 was not accepted";
  auto why = closed.get_future();
  ASSERT_EQ(why.wait_for(20s), std::future_status::ready) << "the session did not end";
  EXPECT_EQ(why.get(), "noise: message does not authenticate");
  auto s = stream.get();
  std::vector<uint8_t> buf(1 << 16);
  while (true) {
    auto n = s->Read(buf);
    ASSERT_TRUE(!n || *n > 0) << "the stream ended cleanly after a forged frame";
    if (!n) break;
  }
  // Our side's frames (the ping, the stream's acknowledgement) and then the end.
  auto end = std::async(std::launch::async, [&] {
    while (true) {
      auto n = peer->Read(buf);
      if (!n || *n == 0) return;
    }
  });
  EXPECT_EQ(end.wait_for(20s), std::future_status::ready) << "the connection stayed open";
  peer->Close();
  session->Wait();
}

// The far end of a session, scripted frame by frame over a secure channel: it opens streams,
// sends each as much as its window allows in Data frames as large as the whole window (as
// some peers do), and keeps the window our side grants it.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::unique_ptr<SecureConn> conn) : conn_(std::move(conn)) {
    conn_->tcp().SetDeadline(std::chrono::steady_clock::now() + 120s);
  }
  struct Stream {
    uint64_t credit = kYamuxInitialWindow;  // what we may still send
    uint64_t most_credit = kYamuxInitialWindow;
    uint64_t sent = 0;
    bool acked = false, reset = false;
  };

  // Reads our side's frames until a ping arrives, and returns its opaque value.
  uint32_t ReadPing() {
    while (true) {
      auto f = ReadFrame();
      if (!f) return 0;
      if (f->type == 2 && (f->flags & 1)) return f->length;
    }
  }
  bool Answer(uint32_t opaque) { return Send(2, 2, 0, opaque); }
  bool Open(uint32_t id) {
    streams_[id];
    return Send(1, 1, id, 0);
  }
  bool Fin(uint32_t id) { return Send(1, 4, id, 0); }
  // Sends `total` more bytes of the pattern on `id`, each frame as large as the window left.
  // Empty when all of it went, else which step failed.
  std::string Fill(uint32_t id, uint64_t total, uint8_t pattern) {
    Stream& s = streams_[id];
    for (uint64_t done = 0; done < total;) {
      if (s.credit == 0) {
        auto f = ReadFrame();
        if (!f) return "reading a window update after " + std::to_string(done) + " bytes";
        continue;
      }
      size_t n = static_cast<size_t>(std::min(s.credit, total - done));
      std::vector<uint8_t> frame(12 + n, pattern);
      Header(frame.data(), 0, 0, id, static_cast<uint32_t>(n));
      if (!conn_->Write(frame)) return "writing a frame of " + std::to_string(n) + " bytes";
      s.credit -= n;
      s.sent += n;
      done += n;
    }
    return {};
  }
  // Takes in our side's frames until `id`'s window is back to `credit` at least.
  bool AwaitCredit(uint32_t id, uint64_t credit) {
    while (streams_[id].credit < credit) {
      if (!ReadFrame()) return false;
    }
    return true;
  }
  // Takes in our side's frames until it has acknowledged or reset `id`; true for a reset.
  std::optional<bool> AwaitAnswer(uint32_t id) {
    while (!streams_[id].acked && !streams_[id].reset) {
      if (!ReadFrame()) return std::nullopt;
    }
    return streams_[id].reset;
  }
  // Takes in our side's frames until it has reset `id`.
  bool AwaitReset(uint32_t id) {
    while (!streams_[id].reset) {
      if (!ReadFrame()) return false;
    }
    return true;
  }
  bool Rst(uint32_t id) { return Send(1, 8, id, 0); }
  // One Data frame of `n` bytes on `id`, whatever the window says.
  bool SendData(uint32_t id, uint32_t n) {
    std::vector<uint8_t> frame(12 + n, 0x77);
    Header(frame.data(), 0, 0, id, n);
    return static_cast<bool>(conn_->Write(frame));
  }
  const Stream& stream(uint32_t id) { return streams_[id]; }

 private:
  struct Frame {
    uint8_t type;
    uint16_t flags;
    uint32_t id, length;
  };
  static void Header(uint8_t* h, uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
    uint8_t bytes[12] = {0,
                         type,
                         static_cast<uint8_t>(flags >> 8),
                         static_cast<uint8_t>(flags),
                         static_cast<uint8_t>(id >> 24),
                         static_cast<uint8_t>(id >> 16),
                         static_cast<uint8_t>(id >> 8),
                         static_cast<uint8_t>(id),
                         static_cast<uint8_t>(length >> 24),
                         static_cast<uint8_t>(length >> 16),
                         static_cast<uint8_t>(length >> 8),
                         static_cast<uint8_t>(length)};
    memcpy(h, bytes, 12);
  }
  bool Send(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
    uint8_t h[12];
    Header(h, type, flags, id, length);
    return static_cast<bool>(conn_->Write(h));
  }
  std::optional<Frame> ReadFrame() {
    uint8_t h[12];
    if (!conn_->ReadFull(h)) return std::nullopt;
    Frame f{h[1], static_cast<uint16_t>(h[2] << 8 | h[3]), Be32(h + 4), Be32(h + 8)};
    if (f.type == 0) {
      std::vector<uint8_t> body(f.length);
      if (!conn_->ReadFull(body)) return std::nullopt;
    }
    if (f.type == 1 && !(f.flags & 8)) {
      Stream& s = streams_[f.id];
      s.credit += f.length;
      s.most_credit = std::max(s.most_credit, s.credit);
    }
    if (f.flags & 2) streams_[f.id].acked = true;
    if (f.flags & 8) streams_[f.id].reset = true;
    return f;
  }

  std::unique_ptr<SecureConn> conn_;
  std::map<uint32_t, Stream> streams_;
};

// Our side of a scripted session: it accepts the peer's streams and reads each to its end as
// fast as it can, keeping the bytes.
struct Reading {
  std::shared_ptr<YamuxSession> session;
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint32_t, std::vector<uint8_t>> got;
  std::map<uint32_t, std::string> ended;  // id → "" for a clean end, else the error
  std::vector<std::thread> readers;

  Reading(std::unique_ptr<SecureConn> conn) {
    session = YamuxSession::Create(
        std::move(conn), false,
        [this](std::shared_ptr<YamuxStream> s) {
          std::lock_guard lock(mu);
          readers.emplace_back([this, s] {
            std::vector<uint8_t> buf(1 << 16);
            std::string why;
            while (true) {
              auto n = s->Read(buf);
              if (!n) why = n.error().message();
              if (!n || *n == 0) break;
              std::lock_guard lock(mu);
              auto& g = got[s->id()];
              g.insert(g.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
            }
            s->Close();
            std::lock_guard lock(mu);
            ended[s->id()] = why;
            cv.notify_all();
          });
        },
        nullptr);
    EXPECT_TRUE(session->Start());
  }
  bool AwaitEnd(uint32_t id) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return ended.count(id) > 0; });
  }
  ~Reading() {
    session->Close();
    session->Wait();
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(mu);
      ts.swap(readers);
    }
    for (auto& t : ts) t.join();
  }
};

// The peer's first answer to our ping takes over a second, so a reader that keeps up reads a
// quarter of its window well within two round trips: the window our side grants doubles at
// every update up to the largest window, and every byte the peer then sends in frames as large
// as the grown window is taken in whole. When the stream ends its growth goes back.
TEST(Yamux, ReceiveWindowGrowsForAReaderThatKeepsUpAndIsGivenBack) {
  auto ends = MakeEnds();
  ScriptedPeer peer(std::move(ends.theirs));
  Reading ours(std::move(ends.ours));
  uint32_t opaque = peer.ReadPing();
  ASSERT_NE(opaque, 0u) << "our side's first ping";
  std::this_thread::sleep_for(1500ms);  // the round trip our side will measure
  ASSERT_TRUE(peer.Answer(opaque)) << "answering the ping";
  ASSERT_TRUE(testutil::Eventually([&] { return ours.session->rtt() >= 1s; }, 60s))
      << "our side measuring the round trip";

  constexpr uint64_t kTotal = 24u << 20;
  ASSERT_TRUE(peer.Open(1)) << "opening the stream";
  ASSERT_EQ(peer.Fill(1, kTotal, 0x61), "") << "filling the stream";
  EXPECT_EQ(ours.session->recv_target(1), kYamuxMaxWindow) << "our window";
  EXPECT_GT(peer.stream(1).most_credit, 4 * kYamuxInitialWindow) << "the window the peer had";
  EXPECT_LE(peer.stream(1).most_credit, kYamuxMaxWindow) << "the window the peer had";
  EXPECT_GT(ours.session->window_growth(), 0) << "growth held while the stream is open";
  ASSERT_TRUE(peer.Fin(1)) << "finishing the stream";
  ASSERT_TRUE(ours.AwaitEnd(1)) << "our reader reaching the end";
  {
    std::lock_guard lock(ours.mu);
    EXPECT_EQ(ours.ended[1], "") << "how our reader ended";
    EXPECT_EQ(ours.got[1].size(), kTotal) << "bytes read";
    EXPECT_TRUE(std::all_of(ours.got[1].begin(), ours.got[1].end(), [](uint8_t b) {
      return b == 0x61;
    })) << "the bytes read differ from those sent";
  }
  EXPECT_TRUE(testutil::Eventually([&] { return ours.session->window_growth() == 0; }, 30s))
      << "growth given back when the stream ended, left " << ours.session->window_growth();
  EXPECT_FALSE(ours.session->closed()) << "the session after the stream";
}

// The streams of one session grow their windows from one shared allowance: four streams that
// reach the largest window take nearly all of it, a fifth stays far below, and once one of the
// four ends the fifth grows into what it gave back.
TEST(Yamux, WindowGrowthIsSharedWithinASessionAndReturnedByEndingStreams) {
  auto ends = MakeEnds();
  ScriptedPeer peer(std::move(ends.theirs));
  Reading ours(std::move(ends.ours));
  uint32_t opaque = peer.ReadPing();
  ASSERT_NE(opaque, 0u) << "our side's first ping";
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(peer.Answer(opaque)) << "answering the ping";
  ASSERT_TRUE(testutil::Eventually([&] { return ours.session->rtt() >= 1s; }, 60s))
      << "our side measuring the round trip";

  constexpr uint64_t kEach = 12u << 20;
  for (uint32_t id = 1; id <= 9; id += 2) {
    SCOPED_TRACE("stream " + std::to_string(id));
    ASSERT_TRUE(peer.Open(id)) << "opening";
    ASSERT_EQ(peer.Fill(id, kEach, static_cast<uint8_t>(id)), "") << "filling";
    // Our reader keeps up: the window comes back (all but less than a quarter of it, which
    // waits for more reading) before the next stream starts.
    ASSERT_TRUE(peer.AwaitCredit(id, ours.session->recv_target(id) / 4 * 3 + 1))
        << "the window coming back";
    EXPECT_LE(ours.session->window_growth(), kYamuxSessionWindowGrowth);
  }
  for (uint32_t id = 1; id <= 7; id += 2) {
    EXPECT_EQ(ours.session->recv_target(id), kYamuxMaxWindow) << "window of stream " << id;
  }
  EXPECT_LE(ours.session->recv_target(9), kYamuxMaxWindow / 8)
      << "the fifth stream's window with the allowance spent";
  EXPECT_LE(peer.stream(9).most_credit, kYamuxMaxWindow / 8) << "the window the peer had";

  ASSERT_TRUE(peer.Fin(1)) << "finishing stream 1";
  ASSERT_TRUE(ours.AwaitEnd(1)) << "our reader of stream 1 reaching the end";
  ASSERT_EQ(peer.Fill(9, kEach, 9), "") << "filling stream 9 again";
  ASSERT_TRUE(peer.AwaitCredit(9, ours.session->recv_target(9) / 4 * 3 + 1))
      << "the window of stream 9 coming back";
  EXPECT_EQ(ours.session->recv_target(9), kYamuxMaxWindow) << "stream 9 after stream 1 ended";
  ASSERT_TRUE(peer.Fin(9)) << "finishing stream 9";
  ASSERT_TRUE(ours.AwaitEnd(9)) << "our reader of stream 9 reaching the end";
  std::lock_guard lock(ours.mu);
  EXPECT_EQ(ours.got[9].size(), 2 * kEach) << "bytes read on stream 9";
}

// Reads of every size give a stream's bytes in order, whatever chunks the session keeps them
// in (each read copies with the stream's lock released and puts what is left of its last
// chunk back in front): small frames piled up before the reader starts, more of them than
// one read takes, then bulk writes sent behind, read while they arrive.
TEST(Yamux, ReadsOfEverySizeGiveTheBytesOfManyChunksInOrder) {
  auto ends = MakeEnds();
  std::promise<std::shared_ptr<YamuxStream>> accepted;
  auto server = YamuxSession::Create(
      std::move(ends.theirs), false,
      [&](std::shared_ptr<YamuxStream> s) { accepted.set_value(std::move(s)); }, nullptr);
  auto client = YamuxSession::Create(
      std::move(ends.ours), true, [](std::shared_ptr<YamuxStream> s) { s->Reset(); }, nullptr);
  EXPECT_TRUE(server->Start());
  EXPECT_TRUE(client->Start());
  auto opened = client->OpenStream();
  ASSERT_TRUE(opened) << "opening the stream";
  auto out = *opened;
  std::vector<uint8_t> sent;
  uint64_t seed = 700;
  for (int i = 0; i < 40; i++) {  // a Data frame each, kept as a chunk each
    auto m = Random(1000 - static_cast<size_t>(i), ++seed);
    ASSERT_TRUE(out->Write(m)) << "small write " << i;
    sent.insert(sent.end(), m.begin(), m.end());
  }
  // The answer comes once the peer's reader has taken in every frame before the ping.
  ASSERT_TRUE(client->Ping(20s)) << "the ping behind the small writes";
  auto in = accepted.get_future();
  ASSERT_EQ(in.wait_for(20s), std::future_status::ready) << "the stream was not accepted";
  auto stream = in.get();

  const size_t bulk[] = {65507, 65508, 3 * 65507 + 5, 1 << 20, 7, 200000, 2 << 20};
  std::vector<uint8_t> more;
  for (size_t n : bulk) {
    auto m = Random(n, ++seed);
    more.insert(more.end(), m.begin(), m.end());
  }
  std::thread writer([&] {
    size_t at = 0;
    for (size_t n : bulk) {
      ASSERT_TRUE(out->Write({more.data() + at, n})) << "bulk write of " << n;
      at += n;
    }
    EXPECT_TRUE(out->CloseWrite());
  });
  sent.insert(sent.end(), more.begin(), more.end());
  std::vector<uint8_t> got;
  const size_t reads[] = {1 << 20, 1, 7, 4096, 65536, 9 * 65507};
  for (size_t i = 0;; i++) {
    std::vector<uint8_t> buf(reads[i % std::size(reads)]);
    auto n = stream->Read(buf);
    ASSERT_TRUE(n) << "read " << i << " after " << got.size() << " bytes: " << n.error().message();
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the bytes read differ from those written";
  client->Close();
  server->Close();
  client->Wait();
  server->Wait();
}

// A stream our side has closed for reading gets no window back for what still arrives: the
// peer may send what it was left with, and is reset once that is spent. Data it sends on
// regardless is beyond every window the session's streams were left with: a protocol error
// that ends the session. (A peer flooding such a stream cost most of a core for as long as
// it went on.)
TEST(Yamux, AStreamNobodyReadsIsResetOnceItsWindowIsSpentAndDataPastThatEndsTheSession) {
  auto ends = MakeEnds();
  ScriptedPeer peer(std::move(ends.theirs));
  std::promise<std::string> ended;
  auto session = YamuxSession::Create(
      std::move(ends.ours), false, [](std::shared_ptr<YamuxStream> s) { s->Close(); },
      [&](const Error& why) { ended.set_value(why ? why.message() : "clean end"); });
  EXPECT_TRUE(session->Start());
  ASSERT_TRUE(peer.Open(1)) << "opening the stream";
  ASSERT_EQ(peer.AwaitAnswer(1), std::optional<bool>(false)) << "our side taking the stream";
  ASSERT_EQ(peer.Fill(1, kYamuxInitialWindow, 0x61), "") << "sending the window's worth";
  ASSERT_TRUE(peer.AwaitReset(1)) << "our side ending the connection instead of the stream";
  EXPECT_EQ(peer.stream(1).most_credit, kYamuxInitialWindow) << "window granted after the close";
  ASSERT_TRUE(peer.SendData(1, 1000)) << "sending past the reset";
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << "the session still open";
  EXPECT_NE(f.get().find("not open, beyond the windows"), std::string::npos);
  session->Wait();
}

// A scope that holds one inbound stream: the second stream the peer opens is reset in place
// of its acknowledgement, and once the first has ended the peer may open another.
TEST(Yamux, TheScopeRefusesStreamsPastItsBoundAndTakesThemBackWhenTheyEnd) {
  struct OneStream : YamuxScope {
    std::atomic<int> open{0};
    Status ReserveStream(bool inbound) override {
      if (inbound && open.fetch_add(1) >= 1) {
        open--;
        return Fail(Error("test: one stream"));
      }
      return {};
    }
    void ReleaseStream(bool inbound) override {
      if (inbound) open--;
    }
    bool ReserveMemory(int64_t) override { return false; }
    void ReleaseMemory(int64_t) override {}
  };
  auto scope = std::make_shared<OneStream>();
  auto ends = MakeEnds();
  ScriptedPeer peer(std::move(ends.theirs));
  // Touched only by the session's reader until the session has ended.
  std::vector<std::shared_ptr<YamuxStream>> held;
  auto session = YamuxSession::Create(
      std::move(ends.ours), false,
      [&](std::shared_ptr<YamuxStream> s) { held.push_back(std::move(s)); }, nullptr, scope);
  EXPECT_TRUE(session->Start());
  ASSERT_TRUE(peer.Open(1) && peer.Open(3)) << "opening two streams";
  EXPECT_EQ(peer.AwaitAnswer(1), std::optional<bool>(false)) << "the first stream";
  EXPECT_EQ(peer.AwaitAnswer(3), std::optional<bool>(true)) << "the second stream";
  ASSERT_TRUE(peer.Rst(1)) << "resetting the first";
  EXPECT_TRUE(testutil::Eventually([&] { return scope->open == 0; }, 30s))
      << "the first stream's place not given back after its reset";
  ASSERT_TRUE(peer.Open(5)) << "opening a third";
  EXPECT_TRUE(peer.AwaitAnswer(5).has_value()) << "the third stream answered";
  EXPECT_TRUE(peer.stream(5).acked) << "the third stream refused once the first had ended";
  session->Close();
  session->Wait();
}

}  // namespace
}  // namespace corvex::libp2p::host
