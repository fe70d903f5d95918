// Frames of RPCs on a stream: the reader's clean ends, length errors and limit, the writer's
// one write per frame, and both ends over loopback TCP.
#include "relay/network/pubsub/pb/frame.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/net/tcp.h"
#include "platform/sync/context.h"
#include "platform/testkit/testkit.h"

namespace corvex::relay::network::pubsub::pb {
namespace {

using corvex::testkit::BytesToHex;
using corvex::testkit::HexToBytes;

// A stream that yields fixed bytes, at most `chunk` per read, then its end; and records
// every write whole.
class ScriptStream : public net::ByteStream {
 public:
  // The default `chunk` is larger than any script here, so reads are then bounded only by the
  // caller's span and the bytes left.
  explicit ScriptStream(Bytes in, size_t chunk = 1 << 30) : in_(std::move(in)), chunk_(chunk) {}
  Expected<size_t> Read(std::span<uint8_t> out) override {
    // `n` never passes the bytes left, so `pos_` stops at `in_.size()`; from then on every read
    // returns 0, which the reader takes as the end of the stream.
    size_t n = std::min({out.size(), chunk_, in_.size() - pos_});
    std::copy_n(in_.begin() + static_cast<ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    return n;
  }
  Status Write(std::span<const uint8_t> data) override {
    // Checked before recording, so a refused write leaves no entry in `writes_`.
    if (fail_writes_) return Fail("test: write refused");
    writes_.emplace_back(data.begin(), data.end());
    return {};
  }
  void Close() override {}
  std::vector<Bytes> writes_;
  bool fail_writes_ = false;

 private:
  Bytes in_;
  size_t chunk_;
  size_t pos_ = 0;
};

// An RPC of exactly `size` bytes: one message whose data fills it.
RPC RpcOfSize(size_t size) {
  // The 8 bytes are two one-byte tags and two 3-byte lengths: for 1,048,576 the data takes
  // 1,048,568, the message 1,048,572 and the RPC 1,048,576. This needs `size` to be at least
  // 16,392; below that the data length fits in 2 bytes and the RPC comes out short.
  RPC r;
  auto m = std::make_shared<Message>();
  // RPC = 12 len(msg) msg, msg = 12 len(data) data; at these sizes both lengths take 3 bytes.
  m->data = Bytes(size - 8, 0x5a);
  r.publish.push_back(m);
  return r;
}

// Frames decoded before an error stay in `frames`, so a case can expect both.
struct Outcome {
  std::vector<std::string> frames;  // hex of each decoded RPC's encoding
  std::string error;                // empty: the clean end
};

Outcome ReadAll(Bytes stream, size_t chunk) {
  ScriptStream s(std::move(stream), chunk);
  FrameReader reader(&s, kMaxMessageSize);
  Outcome out;
  // One record serves all frames, so anything ReadMsg failed to clear would show up in the next
  // frame's hex.
  RPC rpc;
  while (true) {
    auto got = reader.ReadMsg(&rpc);
    if (!got) {
      out.error = got.error().message();
      return out;
    }
    if (!*got) return out;
    out.frames.push_back(BytesToHex(rpc.Marshal()));
  }
}

TEST(PubsubFrameReader, CleanEndsErrorsAndTheLimit) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> frames;
    std::string error;
  };
  // Lengths are little-endian groups of 7 bits: 818040 is 1 + (64 << 14) = 1,048,577, one over the
  // limit, while 8000 is zero spelled in two bytes. Nine bytes ending in 7f are a well-formed 2^63
  // - 1, so that case fails on the limit and not on the varint.
  const Case cases[] = {
      {"no bytes", "", {}, ""},
      {"empty RPC", "00", {""}, ""},
      {"one RPC then the end",
       "07"
       "0a050801120161",
       {"0a050801120161"},
       ""},
      {"frames back to back",
       "00"
       "020a00"
       "00",
       {"", "0a00", ""},
       ""},
      {"end right after a length",
       "00"
       "07",
       {""},
       ""},
      {"end inside a body",
       "07"
       "0a05",
       {},
       "unexpected EOF"},
      {"end inside a length",
       "00"
       "80",
       {""},
       "unexpected EOF"},
      {"non-minimal length", "8000", {}, "varint not minimally encoded"},
      {"ninth length byte continues",
       "ffffffffffffffffff",
       {},
       "varints larger than uint63 not supported"},
      {"one over the limit", "818040", {}, "short buffer"},
      {"far over the limit", "ffffffffffffffff7f", {}, "short buffer"},
      {"a body that does not decode",
       "00"
       "0102"
       "00",
       {""},
       "proto: RPC: illegal tag 0 (wire type 2)"},
      {"a nested record that does not decode",
       "04"
       "1a020800",
       {},
       "proto: wrong wireType = 0 for field Ihave"},
  };
  // Reads of 1 byte split every length and body, reads of 3 cut at varying places, and the largest
  // can put several frames in the reader's buffer at once. The outcome must not depend on it.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
      Outcome got = ReadAll(HexToBytes(c.stream), chunk);
      EXPECT_EQ(got.frames, c.frames);
      EXPECT_EQ(got.error, c.error);
    }
  }
}

TEST(PubsubFrameReader, AcceptsExactlyTheLimit) {
  RPC big = RpcOfSize(kMaxMessageSize);
  ASSERT_EQ(big.Size(), kMaxMessageSize);
  // 64 << 14 = 1,048,576, the limit itself.
  Bytes stream = HexToBytes("808040");
  Bytes body = big.Marshal();
  stream.insert(stream.end(), body.begin(), body.end());
  stream.push_back(0x00);

  ScriptStream s(stream);
  FrameReader reader(&s, kMaxMessageSize);
  RPC rpc;
  auto got = reader.ReadMsg(&rpc);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  ASSERT_EQ(rpc.publish.size(), 1u);
  EXPECT_EQ(rpc.publish[0]->GetData().size(), kMaxMessageSize - 8);
  // The frame after it reuses the buffer, and the decoded record is its own copy.
  auto first = rpc.publish[0];
  // `first` shares ownership of the message, so it survives the clearing of `rpc` here.
  got = reader.ReadMsg(&rpc);
  ASSERT_TRUE(got && *got) << "second frame";
  EXPECT_EQ(rpc.Size(), 0u);
  EXPECT_EQ(first->GetData()[0], 0x5a);
  got = reader.ReadMsg(&rpc);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got) << "clean end after the frames";
}

TEST(PubsubFrameWriter, OneWritePerFrameInTheFrameLayout) {
  ScriptStream s({});
  FrameWriter writer(&s);
  RPC hello;
  hello.subscriptions.push_back({.subscribe = true, .topicid = "a"});
  ASSERT_TRUE(writer.WriteMsg(RPC{}));
  ASSERT_TRUE(writer.WriteMsg(hello));
  // The body is far larger than kStreamBufferSize, yet must still reach the stream in a single
  // write.
  RPC big = RpcOfSize(921600 + 8);
  ASSERT_TRUE(writer.WriteMsg(big));
  // A one-byte frame after the big one shows that the retained frame buffer sends no leftover
  // bytes.
  ASSERT_TRUE(writer.WriteMsg(RPC{}));

  ASSERT_EQ(s.writes_.size(), 4u) << "each frame is flushed on its own, in one write";
  EXPECT_EQ(BytesToHex(s.writes_[0]), "00");
  EXPECT_EQ(BytesToHex(s.writes_[1]), "070a050801120161");
  // 8 + (32 << 7) + (56 << 14) = 8 + 4,096 + 917,504.
  Bytes want = HexToBytes("88a038");  // 921,608 as a varint
  Bytes body = big.Marshal();
  want.insert(want.end(), body.begin(), body.end());
  EXPECT_TRUE(s.writes_[2] == want);
  EXPECT_EQ(BytesToHex(s.writes_[3]), "00");

  // Last on purpose, since a writer that has failed must not be used again.
  s.fail_writes_ = true;
  auto st = writer.WriteMsg(hello);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "test: write refused");
}

TEST(PubsubFrames, LoopbackTcpBothWays) {
  // Port 0 lets the system pick a free port, which the writer task reads back from the listener.
  auto listener = net::TcpListener::Listen(net::Endpoint{"127.0.0.1", 0});
  ASSERT_TRUE(listener) << "listen: " << listener.error().message();

  std::vector<RPC> sent;
  sent.emplace_back();
  sent.push_back(RpcOfSize(kMaxMessageSize));
  RPC control;
  control.control.emplace();
  control.control->graft.push_back({.topicID = "t", .direction = DirectionUpstream});
  sent.push_back(control);

  Status write_result;
  // Writing needs its own thread because the largest frame may not fit in the socket buffers, and
  // the write would then wait for a reader. Declared after `sent` and `write_result`, the jthread
  // joins before they are destroyed, even when an ASSERT returns early.
  std::jthread writer_task([&] {
    auto conn = net::Dial(sync::Context(), "127.0.0.1", (*listener)->addr().port,
                          std::chrono::seconds(30));
    if (!conn) {
      write_result = Fail(conn.error());
      return;
    }
    FrameWriter writer(conn->get());
    for (const auto& r : sent) {
      if (auto st = writer.WriteMsg(r); !st) {
        write_result = st;
        // Leaves only the loop, so the write side is still shut down and the reader is not left
        // waiting for more frames.
        break;
      }
    }
    (void)(*conn)->CloseWrite();
  });

  auto conn = (*listener)->Accept();
  ASSERT_TRUE(conn) << "accept: " << conn.error().message();
  FrameReader reader(conn->get(), kMaxMessageSize);
  for (size_t i = 0; i < sent.size(); i++) {
    SCOPED_TRACE("frame " + std::to_string(i));
    RPC got;
    auto r = reader.ReadMsg(&got);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(*r);
    // Encodings are deterministic, so equal bytes stand in for comparing the records field by
    // field.
    EXPECT_TRUE(got.Marshal() == sent[i].Marshal());
  }
  RPC last;
  auto end = reader.ReadMsg(&last);
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_FALSE(*end) << "the writer's shutdown is a clean end";
  // `write_result` has no lock; joining first makes the read below free of a race with the writer
  // task.
  writer_task.join();
  EXPECT_TRUE(write_result) << "writer: " << write_result.error().message();
}

}  // namespace
}  // namespace corvex::relay::network::pubsub::pb
