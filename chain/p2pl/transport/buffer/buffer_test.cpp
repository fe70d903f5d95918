/*
 * Checks how messages are cut into chunks with a 16-byte header and put together again from a byte
 * stream split at arbitrary places. Message makes recognizable content, Cut and Stream turn it
 * into chunks and stream bytes through the Chunker, and Reassemble feeds those bytes piecewise to
 * one Reassembler and gathers what it delivers. Header writes headers by hand, including ones that
 * must be refused. The random tests use fixed seeds, so a failing round can be repeated.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "chain/p2pl/transport/buffer/chunk.h"
#include "chain/p2pl/transport/buffer/chunker.h"
#include "chain/p2pl/transport/buffer/reassembler.h"

namespace corvex::p2pl::transport::buffer {
namespace {

// Since 31 * 256 is a multiple of 256, the bytes would repeat every 256 positions without the i >>
// 8 term. With seed 7, byte 0 is 7 and byte 256 is 8, so blocks that are swapped or lost show up
// in a comparison.
std::vector<uint8_t> Message(size_t n, uint8_t seed) {
  std::vector<uint8_t> m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return m;
}

// Every chunk the chunker cuts from the message, in order.
std::vector<Chunk> Cut(const std::vector<uint8_t>& message) {
  Chunker c;
  c.Load(message);
  std::vector<Chunk> out;
  // Next returns no chunk once the message is used up, which ends the loop; an empty message gives
  // none from the start.
  for (auto next = c.Next(); next.chunk; next = c.Next()) out.push_back(*next.chunk);
  return out;
}

// The stream bytes of several messages back to back.
std::vector<uint8_t> Stream(const std::vector<std::vector<uint8_t>>& messages) {
  std::vector<uint8_t> s;
  for (const auto& m : messages) {
    for (const auto& c : Cut(m)) s.insert(s.end(), c.Bytes().begin(), c.Bytes().end());
  }
  return s;
}

// Feeds `stream` cut at the given offsets and gathers the messages.
std::vector<std::vector<uint8_t>> Reassemble(const std::vector<uint8_t>& stream,
                                             const std::vector<size_t>& cuts, int64_t limit = 0) {
  // One reassembler takes all the pieces, so a header or payload split by a cut has to be carried
  // over from one Feed to the next. The cuts must be ascending and within the stream; two equal
  // ones give an empty piece.
  Reassembler r(limit);
  std::vector<std::vector<uint8_t>> got;
  auto deliver = [&](std::vector<uint8_t> m) {
    got.push_back(std::move(m));
    return true;
  };
  size_t from = 0;
  auto feed = [&](size_t to) {
    EXPECT_TRUE(r.Feed(std::span<const uint8_t>(stream).subspan(from, to - from), deliver));
    from = to;
  };
  for (size_t c : cuts) feed(c);
  feed(stream.size());
  return got;
}

// The sequence number fills bytes 0 to 3, the payload size bytes 4 to 7 and the EOF marker byte 8;
// the rest stays zero. Nothing is checked, so the tests can build impossible headers.
std::vector<uint8_t> Header(int32_t seq, int32_t size, uint8_t eof) {
  std::vector<uint8_t> h(16, 0);
  auto s = Int32ToBytes(seq), p = Int32ToBytes(size);
  std::copy(s.begin(), s.end(), h.begin());
  std::copy(p.begin(), p.end(), h.begin() + 4);
  h[8] = eof;
  return h;
}

TEST(Chunker, CutsAtTheChunkPayloadLimit) {
  struct Case {
    size_t size;
    std::vector<int32_t> payloads;  // one per chunk; the last carries the EOF marker
  };
  // A chunk is at most 16384 bytes, which leaves 16368 for the payload after the header. The sizes
  // sit on both sides of one and two full chunks: 32736 fills exactly two, and one byte more needs
  // a third.
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {16368, {16368}},
      {16369, {16368, 1}},
      {32736, {16368, 16368}},
      {32737, {16368, 16368, 1}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("message of " + std::to_string(tc.size) + " bytes");
    auto message = Message(tc.size, 7);
    auto chunks = Cut(message);
    ASSERT_EQ(chunks.size(), tc.payloads.size());
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].SeqID(), static_cast<int32_t>(i));
      EXPECT_EQ(chunks[i].PayloadSize(), tc.payloads[i]);
      EXPECT_EQ(chunks[i].Bytes().size(), static_cast<size_t>(tc.payloads[i]) + 16);
      // The marker belongs on the last chunk alone, and a message that ends on a full chunk must
      // not be followed by an empty one to carry it.
      EXPECT_EQ(chunks[i].IsEOF(), i + 1 == chunks.size());
      EXPECT_TRUE(chunks[i].IsValid());
      joined.insert(joined.end(), chunks[i].Payload().begin(), chunks[i].Payload().end());
    }
    EXPECT_EQ(joined, message);
  }
}

TEST(Chunker, HeaderBytesAreBigEndianWithZeroReserve) {
  Chunker c;
  // One byte over a full chunk, so the second chunk has sequence number 1, payload size 1 and the
  // EOF marker, which are the three nonzero bytes expected in the header.
  c.Load(Message(16369, 1));
  c.Next();
  auto last = c.Next();
  ASSERT_TRUE(last.chunk);
  EXPECT_TRUE(last.lastOfMessage);
  std::vector<uint8_t> header(last.chunk->Bytes().begin(), last.chunk->Bytes().begin() + 16);
  EXPECT_EQ(header, (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(c.seqID(), 0) << "the next message starts at seqID 0";
}

TEST(Chunker, ResetStartsTheNextMessageAtSeqZero) {
  Chunker c;
  // 40000 bytes need three chunks, so after two calls to Next the message is unfinished and Reset
  // has something to discard.
  c.Load(Message(40000, 1));
  c.Next();
  c.Next();
  EXPECT_EQ(c.seqID(), 2);
  c.Reset();
  EXPECT_FALSE(c.InProgress());
  auto chunks = Cut(Message(5, 2));
  c.Load(Message(5, 2));
  auto next = c.Next();
  ASSERT_TRUE(next.chunk);
  EXPECT_EQ(next.chunk->SeqID(), 0);
  // Equal bytes to those of a fresh chunker show that nothing of the abandoned message leaks into
  // the next one.
  EXPECT_EQ(next.chunk->Bytes(), chunks[0].Bytes());
}

TEST(Chunk, RawBytesAreRefusedWhenTheyAreNoChunk) {
  auto withPayload = [](std::vector<uint8_t> h, size_t n) {
    h.resize(h.size() + n, 0xaa);
    return h;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string err;  // empty: accepted
  };
  // The error texts are compared word for word, so a change of wording in the chunk code has to be
  // made here too. In the cut-short case the header promises 10 bytes and 9 follow: 16 + 9 = 25
  // against the 26 needed.
  const Case cases[] = {
      {"short header", std::vector<uint8_t>(15, 0), "At least 16 bytes needed to create a chunk"},
      {"negative size", withPayload(Header(0, -1, 1), 0), "Invalid chunk payload size -1"},
      {"size over the limit", withPayload(Header(0, 16369, 1), 16369),
       "Invalid chunk payload size 16369"},
      {"payload cut short", withPayload(Header(0, 10, 1), 9),
       "Invalid chunk, numBytes = 25, exptedMinNumBytes = 26"},
      {"negative seqID", withPayload(Header(-2, 1, 1), 1), "Invalid chunk seqID -2"},
      {"largest", withPayload(Header(5, 16368, 0), 16368), ""},
      {"empty chunk", Header(0, 0, 1), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = NewChunkFromRawBytes(tc.bytes);
    if (tc.err.empty()) {
      ASSERT_TRUE(c) << c.error().message();
      EXPECT_EQ(c->Bytes(), tc.bytes);
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().message(), tc.err);
    }
  }
  // An empty chunk is valid and keeps the sequence number it was made with.
  EXPECT_TRUE(NewEmptyChunk(3).IsEmpty());
  EXPECT_EQ(NewEmptyChunk(3).SeqID(), 3);
}

TEST(Reassembler, EveryTwoCutsOfASmallStreamGiveTheSameMessages) {
  // Two messages, the second of two chunks: cuts land in every header byte and payload.
  const std::vector<std::vector<uint8_t>> messages = {Message(3, 1), Message(16370, 2)};
  // The stream is 19 bytes for the first message, then a full chunk of 16384 and a last one of 18,
  // 16421 in all. The third header therefore starts at offset 16403, which the bounds below are
  // built around.
  auto stream = Stream(messages);
  // Only the positions around the chunk boundaries; the middle of the big payload is
  // covered by one representative cut.
  std::vector<size_t> points;
  for (size_t i = 1; i < stream.size(); ++i) {
    bool nearBoundary =
        i < 64 || (i > 19 + 16384 - 32 && i < 19 + 16384 + 48) || i + 32 > stream.size();
    if (nearBoundary || i == 9000) points.push_back(i);
  }
  for (size_t a = 0; a < points.size(); ++a) {
    // Starting b at a includes pairs of equal cuts, where the middle Feed gets no bytes. The 113
    // points make 6441 pairs, which is why the large payload is not cut at every position.
    for (size_t b = a; b < points.size(); ++b) {
      auto got = Reassemble(stream, {points[a], points[b]});
      ASSERT_EQ(got, messages) << "cuts at " << points[a] << " and " << points[b];
    }
  }
}

TEST(Reassembler, RandomReadSplitsKeepMessagesAndOrder) {
  // The sizes lie on and next to the chunk limit and between tiny messages, so boundaries of
  // chunks and of messages meet in many ways.
  const std::vector<std::vector<uint8_t>> messages = {
      Message(1, 1), Message(16368, 2), Message(16369, 3), Message(32736, 4),
      Message(7, 5), Message(50000, 6), Message(16367, 7), Message(2, 8)};
  auto stream = Stream(messages);
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    // Piece sizes from 1 byte up to a little over a chunk, skewed towards small ones.
    std::vector<size_t> cuts;
    size_t at = 0;
    for (;;) {
      // About one step in four is up to 20000 bytes and can span a whole chunk; the others are at
      // most 24 bytes and often split a header.
      size_t step = (rng() % 4 == 0) ? 1 + rng() % 20000 : 1 + rng() % 24;
      at += step;
      if (at >= stream.size()) break;
      cuts.push_back(at);
    }
    auto got = Reassemble(stream, cuts);
    ASSERT_EQ(got, messages) << "round " << round;
  }
}

TEST(Reassembler, OutOfSequenceChunkIsDroppedAndTheNextMessageAssembles) {
  // Sequence number 1 arrives where a message must begin with 0. The chunk is well formed
  // otherwise, so its size tells the reassembler where the next header starts.
  auto stray = Header(1, 4, 1);
  stray.insert(stray.end(), {9, 9, 9, 9});
  auto good = Stream({Message(20, 3)});
  std::vector<uint8_t> stream = stray;
  stream.insert(stream.end(), good.begin(), good.end());
  // Reassemble also expects each Feed to succeed, so a stray chunk is skipped without an error.
  EXPECT_EQ(Reassemble(stream, {}), (std::vector<std::vector<uint8_t>>{Message(20, 3)}));
}

TEST(Reassembler, HeaderWithImpossibleSizeFailsOnItsFirstEightBytes) {
  // Covers negative sizes and sizes above the payload limit of 16368, including 16384, which is
  // the limit for a whole chunk but too large for its payload.
  for (int32_t size : {-1, -16384, 16369, 16384, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE("payload size " + std::to_string(size));
    Reassembler r;
    bool delivered = false;
    // The assignment is also the return value, so a delivery would be both recorded and accepted.
    auto deliver = [&](std::vector<uint8_t>) { return delivered = true; };
    auto h = Header(0, size, 1);
    // Cut inside the size field: nothing may be decided on half of it.
    ASSERT_TRUE(r.Feed(std::span<const uint8_t>(h).first(6), deliver));
    // These two bytes complete the size field. The last eight header bytes are not fed at all, so
    // the error has to come before the header is whole.
    auto st = r.Feed(std::span<const uint8_t>(h).subspan(6, 2), deliver);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrInvalidPayloadSize));
    EXPECT_FALSE(delivered);
  }
}

TEST(Reassembler, MessagesOverTheLimitAreDroppedAndTheStreamGoesOn) {
  // The limit counts message bytes without headers: 40000 bytes pass although their three chunks
  // take 40048 in the stream, and 40001 are dropped.
  const int64_t limit = 40000;
  auto atLimit = Message(40000, 1), over = Message(40001, 2), farOver = Message(120000, 3),
       small = Message(100, 4);
  // A small message follows each dropped kind or the one at the limit, which shows that the
  // reassembler finds the next message again. farOver spans eight chunks, so the dropping has to
  // last well past the point where the limit is crossed.
  auto stream = Stream({over, small, farOver, atLimit, small});
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<size_t> cuts;
    // Steps of at most 5000 bytes spread each large message over several feeds, so the count
    // towards the limit must survive between them.
    for (size_t at = 1 + rng() % 5000; at < stream.size(); at += 1 + rng() % 5000) {
      cuts.push_back(at);
    }
    auto got = Reassemble(stream, cuts, limit);
    ASSERT_EQ(got, (std::vector<std::vector<uint8_t>>{small, atLimit, small})) << "round " << round;
  }
}

TEST(Reassembler, RefusedDeliveryStopsFeeding) {
  auto stream = Stream({Message(5, 1), Message(5, 2)});
  Reassembler r;
  int calls = 0;
  // Both messages arrive in a single Feed, so the one call counted below shows that the refusal
  // ended the work inside that Feed, before the second message.
  auto st = r.Feed(stream, [&](std::vector<uint8_t>) {
    calls++;
    return false;
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrDeliveryRefused));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace corvex::p2pl::transport::buffer
