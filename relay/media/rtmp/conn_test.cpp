#include <gtest/gtest.h>

#include <numeric>
#include <optional>

#include "relay/media/rtmp/rtmp_test_util.h"

namespace corvex::relay::media::rtmp {
namespace {

Bytes Pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + seed);
  return b;
}

// Reads every message from `wire`; returns them and the error that ended the stream.
struct ReadResult {
  std::vector<ChunkStream> msgs;
  Error error;
};
ReadResult ReadMessages(const Bytes& wire, MemStream** keep = nullptr) {
  static thread_local std::unique_ptr<MemStream> in;
  static thread_local std::unique_ptr<Conn> c;
  in = std::make_unique<MemStream>(wire);
  c = std::make_unique<Conn>(in.get(), 4096);
  if (keep) *keep = in.get();
  ReadResult r;
  for (;;) {
    ChunkStream cs;
    auto s = c->Read(&cs);
    if (!s) {
      r.error = s.error();
      return r;
    }
    r.msgs.push_back(cs);
  }
}

TEST(ChunkRead, MessagesAreReassembledFromChunks) {
  const Bytes big = Pattern(300);
  Bytes wire = Message(3, kMsgCommandAmf0, 0, 0, big);
  // 300 bytes at the default size: 128 + 128 + 44 with two one-byte continuation headers.
  ASSERT_EQ(wire.size(), 12 + 300 + 2u);
  // After the peer's Set Chunk Size of 4096, a 4000-byte video message comes in one chunk.
  Append(wire, Message(2, kMsgSetChunkSize, 0, 0, Hex("00001000")));
  Append(wire, Message(6, kMsgVideo, 1, 40, Pattern(4000, 1), 4096));
  auto r = ReadMessages(wire);
  EXPECT_TRUE(r.error == net::kErrEof) << r.error.message();
  ASSERT_EQ(r.msgs.size(), 3u);
  EXPECT_EQ(r.msgs[0].Length, 300u);
  EXPECT_EQ(Bytes(r.msgs[0].Data.data(), r.msgs[0].Data.data() + 300), big);
  EXPECT_EQ(r.msgs[2].TypeID, kMsgVideo);
  EXPECT_EQ(r.msgs[2].Timestamp, 40u);
  EXPECT_EQ(r.msgs[2].StreamID, 1u);
  EXPECT_EQ(Bytes(r.msgs[2].Data.data(), r.msgs[2].Data.data() + 4000), Pattern(4000, 1));
}

// The audio example of the chunking rules: one full header, then a delta, then headers
// that repeat everything.
TEST(ChunkRead, HeaderFormatsCarryStateForward) {
  Bytes wire = Message(4, kMsgAudio, 1, 1000, Pattern(32));
  Bytes fmt2 = BasicHeader(2, 4);
  BE(fmt2, 20, 3);
  Append(fmt2, Pattern(32, 1));
  Append(wire, fmt2);
  for (int i = 0; i < 2; i++) {
    Append(wire, BasicHeader(3, 4));
    Append(wire, Pattern(32, 2 + i));
  }
  Bytes fmt1 = BasicHeader(1, 4);
  BE(fmt1, 5, 3);
  BE(fmt1, 3, 3);
  fmt1.push_back(kMsgVideo);
  Append(fmt1, Hex("010203"));
  Append(wire, fmt1);
  auto r = ReadMessages(wire);
  ASSERT_EQ(r.msgs.size(), 5u);
  const uint32_t want_ts[] = {1000, 1020, 1040, 1060, 1065};
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(r.msgs[i].Timestamp, want_ts[i]) << i;
    EXPECT_EQ(r.msgs[i].StreamID, 1u);
  }
  EXPECT_EQ(r.msgs[3].Data[0], Pattern(32, 3)[0]);
  EXPECT_EQ(r.msgs[4].TypeID, kMsgVideo);
  EXPECT_EQ(r.msgs[4].Length, 3u);
}

TEST(ChunkRead, ExtendedTimestamps) {
  const uint32_t ts = 0x01000000;
  // Continuation chunks that repeat the extended timestamp: the 4 bytes are skipped.
  Bytes repeat = Message(5, kMsgVideo, 1, ts, Pattern(200));
  // A sender that does not repeat it: 4 bytes that differ from it stay in the payload.
  Bytes bare = BasicHeader(0, 5);
  BE(bare, 0xFFFFFF, 3);
  BE(bare, 200, 3);
  bare.push_back(kMsgVideo);
  Append(bare, Hex("01000000"));
  BE(bare, ts + 1, 4);
  const Bytes payload = Pattern(200, 9);
  bare.insert(bare.end(), payload.begin(), payload.begin() + 128);
  Append(bare, BasicHeader(3, 5));
  bare.insert(bare.end(), payload.begin() + 128, payload.end());
  // A new message by a format 3 header after a format 0 header with extension reads a new
  // extended timestamp.
  Bytes next = BasicHeader(3, 5);
  BE(next, ts + 500, 4);
  Append(next, Pattern(200, 3));
  // (200 bytes at 128: the continuation repeats it)
  next.insert(next.begin() + 5 + 128, {0xC5, 0x01, 0x00, 0x01, 0xF4});

  Bytes wire = repeat;
  Append(wire, bare);
  Append(wire, next);
  auto r = ReadMessages(wire);
  ASSERT_EQ(r.msgs.size(), 3u) << r.error.message();
  EXPECT_EQ(r.msgs[0].Timestamp, ts);
  EXPECT_EQ(Bytes(r.msgs[0].Data.data(), r.msgs[0].Data.data() + 200), Pattern(200));
  EXPECT_EQ(r.msgs[1].Timestamp, ts + 1);
  EXPECT_EQ(Bytes(r.msgs[1].Data.data(), r.msgs[1].Data.data() + 200), payload);
  EXPECT_EQ(r.msgs[2].Timestamp, ts + 500);
  EXPECT_EQ(Bytes(r.msgs[2].Data.data(), r.msgs[2].Data.data() + 200), Pattern(200, 3));
}

TEST(ChunkRead, ProtocolBreaksEndTheConnection) {
  struct Case {
    const char* name;
    Bytes wire;
    std::string error;
  };
  Bytes interrupted = Message(3, kMsgVideo, 1, 0, Pattern(300));
  interrupted.resize(12 + 128);
  Bytes fmt1 = BasicHeader(1, 3);
  BE(fmt1, 0, 3);
  BE(fmt1, 10, 3);
  fmt1.push_back(kMsgAudio);
  Append(interrupted, fmt1);

  Bytes many;
  for (uint32_t id = 64; id < 64 + kMaxOpenChunkStreams + 1; id++) {
    Bytes m = Message(id, kMsgVideo, 1, 0, Pattern(200));
    m.resize(BasicHeader(0, id).size() + 11 + 128);  // first chunk only
    Append(many, m);
  }
  const Case cases[] = {
      {"format 1 inside a message", interrupted, "invalid remain = 172"},
      {"chunk size 0", Message(2, kMsgSetChunkSize, 0, 0, Hex("00000000")),
       "rtmp: invalid chunk size 0"},
      {"chunk size with the top bit", Message(2, kMsgSetChunkSize, 0, 0, Hex("80000000")),
       "rtmp: invalid chunk size 2147483648"},
      {"too many messages in progress", many, "rtmp: more than 64 messages in progress"},
      {"cut inside a header", Hex("03 0000"), "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadMessages(c.wire);
    EXPECT_EQ(r.error.message(), c.error);
  }
}

TEST(ChunkRead, ShortControlMessagesChangeNothing) {
  Bytes wire = Message(2, kMsgSetChunkSize, 0, 0, Hex("1000"));
  Append(wire, Message(2, kMsgWindowAckSize, 0, 0, Hex("00")));
  MemStream in(wire);
  Conn c(&in, 4096);
  ChunkStream cs;
  ASSERT_TRUE(c.Read(&cs));
  ASSERT_TRUE(c.Read(&cs));
  EXPECT_EQ(c.remote_chunk_size(), 128u);
  EXPECT_EQ(c.remote_window_ack_size(), 2500000u);
}

// Two messages interleaved on chunk streams of 64 and above, both in the two-byte form,
// keep their own state.
TEST(ChunkRead, InterleavedHighChunkStreamsStayApart) {
  const Bytes a = Pattern(200, 1), b = Pattern(200, 2);
  Bytes ma = Message(70, kMsgVideo, 1, 10, a), mb = Message(100, kMsgAudio, 1, 20, b);
  // First chunks (2 + 11 + 128), then the rest of each (2 + 72).
  Bytes wire(ma.begin(), ma.begin() + 141);
  wire.insert(wire.end(), mb.begin(), mb.begin() + 141);
  wire.insert(wire.end(), ma.begin() + 141, ma.end());
  wire.insert(wire.end(), mb.begin() + 141, mb.end());
  // And the three-byte form next to the one-byte form.
  Append(wire, Message(1000, kMsgDataAmf0, 1, 30, Pattern(5, 3)));
  Append(wire, Message(3, kMsgDataAmf0, 1, 40, Pattern(5, 4)));
  auto r = ReadMessages(wire);
  ASSERT_EQ(r.msgs.size(), 4u) << r.error.message();
  EXPECT_EQ(r.msgs[0].CSID, 70u);
  EXPECT_EQ(Bytes(r.msgs[0].Data.data(), r.msgs[0].Data.data() + 200), a);
  EXPECT_EQ(r.msgs[0].Timestamp, 10u);
  EXPECT_EQ(r.msgs[1].CSID, 100u);
  EXPECT_EQ(Bytes(r.msgs[1].Data.data(), r.msgs[1].Data.data() + 200), b);
  EXPECT_EQ(r.msgs[1].Timestamp, 20u);
  EXPECT_EQ(r.msgs[2].CSID, 1000u);
  EXPECT_EQ(r.msgs[3].CSID, 3u);
}

TEST(ChunkRead, LargeMessagesGetTheirOwnBuffer) {
  struct Case {
    size_t len;
  };
  for (size_t len : {size_t{300000}, size_t{512000}, size_t{512001}, size_t{2000000}}) {
    SCOPED_TRACE(len);
    Bytes wire = Message(2, kMsgSetChunkSize, 0, 0, Hex("00010000"));
    const Bytes p = Pattern(len, 5);
    Append(wire, Message(6, kMsgVideo, 1, 0, p, 65536));
    Append(wire, Message(6, kMsgVideo, 1, 0, p, 65536));
    auto r = ReadMessages(wire);
    ASSERT_EQ(r.msgs.size(), 3u) << r.error.message();
    for (int i = 1; i <= 2; i++) {
      ASSERT_EQ(r.msgs[i].Data.size(), len);
      EXPECT_TRUE(std::equal(p.begin(), p.end(), r.msgs[i].Data.data()));
    }
    // Two payloads that do not fit one block together never share it.
    EXPECT_EQ(r.msgs[1].Data.SameBlock(r.msgs[2].Data), len * 2 <= kPoolBlockSize);
  }
  // A header that declares 16 MB and then stops costs only what arrived.
  Bytes cut = Message(6, kMsgVideo, 1, 0, Pattern(0xFFFFFF), 128);
  cut.resize(12 + 128 + 1 + 128);
  auto r = ReadMessages(cut);
  EXPECT_TRUE(r.error == net::kErrEof);
}

TEST(Acknowledgements, SentOncePerWindowWithTheRunningCount) {
  // 25 messages of 100,000 bytes reach the default window exactly.
  Bytes wire = Message(2, kMsgSetChunkSize, 0, 0, Hex("00010000"));
  for (int i = 0; i < 50; i++) Append(wire, Message(6, kMsgVideo, 1, 0, Pattern(100000), 65536));
  MemStream in(wire);
  Conn c(&in, 4096);
  ChunkStream cs;
  for (int i = 0; i < 26; i++) ASSERT_TRUE(c.Read(&cs));  // Set Chunk Size and 25 videos
  EXPECT_EQ(in.write_calls(), 0u) << "acknowledgements leave only with a flush";
  ASSERT_TRUE(c.Flush());
  auto acks = ReadAll(in.Output());
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].cs.TypeID, kMsgAck);
  EXPECT_EQ(acks[0].cs.CSID, 2u);
  EXPECT_EQ(PayloadBE(acks[0].cs), 2500004u);  // the Set Chunk Size payload counts too
  for (int i = 0; i < 25; i++) ASSERT_TRUE(c.Read(&cs));
  ASSERT_TRUE(c.Flush());
  acks = ReadAll(in.Output());
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_GE(PayloadBE(acks[1].cs), 5000000u);

  // The peer's own window of 100 bytes: its own 4 bytes and 95 stay below it, and the
  // next message of 100 bytes passes it.
  Bytes small = Message(2, kMsgWindowAckSize, 0, 0, Hex("00000064"));
  Append(small, Message(6, kMsgVideo, 1, 0, Pattern(95)));
  Append(small, Message(6, kMsgVideo, 1, 0, Pattern(100)));
  MemStream in2(small);
  Conn c2(&in2, 4096);
  ASSERT_TRUE(c2.Read(&cs));
  ASSERT_TRUE(c2.Read(&cs));
  ASSERT_TRUE(c2.Flush());
  EXPECT_EQ(in2.write_calls(), 0u);
  ASSERT_TRUE(c2.Read(&cs));
  ASSERT_TRUE(c2.Flush());
  acks = ReadAll(in2.Output());
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(PayloadBE(acks[0].cs), 199u);
}

TEST(ChunkWrite, CutsAndHeaders) {
  struct Case {
    const char* name;
    uint32_t csid, type, len, ts;
    uint32_t want_csid;
    size_t want_size;  // bytes on the wire
  };
  const Case cases[] = {
      {"256 bytes at 128: two chunks", 3, kMsgCommandAmf0, 256, 0, 3, 12 + 256 + 1},
      {"length 0: nothing", 3, kMsgCommandAmf0, 0, 0, 3, 0},
      {"video goes on 6", 40, kMsgVideo, 10, 0, 6, 12 + 10},
      {"audio goes on 4", 40, kMsgAudio, 10, 0, 4, 12 + 10},
      {"data goes on 6", 40, kMsgDataAmf0, 10, 0, 6, 12 + 10},
      {"two-byte id", 100, kMsgUserControl, 10, 0, 100, 13 + 10},
      {"three-byte id", 1000, kMsgUserControl, 10, 0, 1000, 14 + 10},
      {"extended timestamp on every chunk", 3, kMsgCommandAmf0, 200, 0x1000000, 3,
       12 + 4 + 200 + 1 + 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemStream out({});
    Conn conn(&out, 4096);
    ChunkStream cs;
    cs.CSID = c.csid;
    cs.TypeID = c.type;
    cs.StreamID = 1;
    cs.Timestamp = c.ts;
    cs.Length = c.len;
    cs.Data = Payload::FromBytes(Pattern(c.len));
    ASSERT_TRUE(conn.Write(cs));
    ASSERT_TRUE(conn.Flush());
    Bytes wire = out.Output();
    ASSERT_EQ(wire.size(), c.want_size);
    if (c.len == 0) continue;
    EXPECT_EQ(wire, Message(c.want_csid, c.type, 1, c.ts, Pattern(c.len)));
    auto back = ReadAll(wire);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].cs.CSID, c.want_csid);
    EXPECT_EQ(back[0].cs.Timestamp, c.ts);
  }
}

// A message read with a shorter header and written on: whatever format it was read with,
// its first chunk goes out with a full header and its absolute timestamp.
TEST(ChunkWrite, FirstChunkIsFormatZeroWhateverTheMessageWasReadWith) {
  for (uint32_t format : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE("read with format " + std::to_string(format));
    MemStream out({});
    Conn conn(&out, 4096);
    ChunkStream cs;
    cs.Format = format;
    cs.CSID = 6;
    cs.TypeID = kMsgVideo;
    cs.StreamID = 1;
    cs.Timestamp = 40000;
    cs.Length = 300;
    cs.Data = Payload::FromBytes(Pattern(300));
    ASSERT_TRUE(conn.Write(cs));
    ASSERT_TRUE(conn.Flush());
    EXPECT_EQ(out.Output(), Message(6, kMsgVideo, 1, 40000, Pattern(300)));
  }
}

TEST(ChunkWrite, SetChunkSizeAppliesToItselfAndLaterMessages) {
  MemStream out({});
  Conn conn(&out, 4096);
  ASSERT_TRUE(conn.Write(NewSetChunkSize(1024)));
  ChunkStream cs;
  cs.CSID = 3;
  cs.TypeID = kMsgCommandAmf0;
  cs.Length = 1000;
  cs.Data = Payload::FromBytes(Pattern(1000));
  ASSERT_TRUE(conn.Write(cs));
  ChunkStream big = cs;
  big.Length = 0x1000000;
  big.Data = Payload::FromBytes(Bytes(0x1000000));
  auto bad = conn.Write(big);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "length=16777216");
  ASSERT_TRUE(conn.Flush());
  EXPECT_EQ(conn.chunk_size(), 1024u);
  Bytes want = Message(2, kMsgSetChunkSize, 0, 0, Hex("00000400"));
  Append(want, Message(3, kMsgCommandAmf0, 0, 0, Pattern(1000), 1024));
  EXPECT_EQ(out.Output(), want);
}

TEST(Pool, PayloadsKeepTheirBytes) {
  Pool pool;
  Payload a = pool.Get(300000);
  a.Store(0, Pattern(300000, 1));
  Payload b = pool.Get(300000);
  b.Store(0, Pattern(300000, 2));
  Payload c = pool.Get(100000);
  EXPECT_FALSE(a.SameBlock(b));
  EXPECT_TRUE(b.SameBlock(c));
  EXPECT_TRUE(std::equal(a.data(), a.data() + 300000, Pattern(300000, 1).begin()));
  EXPECT_TRUE(std::equal(b.data(), b.data() + 300000, Pattern(300000, 2).begin()));
}

TEST(Pool, ABlockIsTakenAgainOnlyOnceItsPayloadsHaveGone) {
  Pool pool;
  auto first = std::make_optional(pool.Get(400000));
  const uint8_t* first_block = first->data();
  first->Store(0, Pattern(400000, 1));
  Payload held = pool.Get(400000);  // the second block; the first is still held
  Payload third = pool.Get(400000);
  EXPECT_NE(third.data(), first_block);
  EXPECT_TRUE(std::equal(first->data(), first->data() + 400000, Pattern(400000, 1).begin()));

  first.reset();  // the first block's last payload goes: it is a spare now
  Payload fourth = pool.Get(400000);
  EXPECT_EQ(fourth.data(), first_block);
  EXPECT_FALSE(fourth.SameBlock(held));
}

}  // namespace
}  // namespace corvex::relay::media::rtmp
