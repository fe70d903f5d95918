#include "relay/media/rtmp/cache/cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "relay/media/flv/demuxer.h"

namespace corvex::relay::media::rtmp::cache {
namespace {

// Packets as the RTMP reader makes them: the FLV tag header parsed and attached. Each
// carries its timestamp so that the replay order can be checked.
av::Packet Make(bool video, bool meta, std::vector<uint8_t> body, uint32_t ts) {
  av::Packet p;
  p.IsVideo = video;
  p.IsAudio = !video && !meta;
  p.IsMetadata = meta;
  p.TimeStamp = ts;
  p.Data = av::SharedBytes(std::move(body));
  EXPECT_TRUE(flv::Demuxer().DemuxH(p));
  return p;
}
av::Packet Meta(uint32_t ts) { return Make(false, true, {0x02, 0x00, 0x0A}, ts); }
av::Packet VideoSeq(uint32_t ts) { return Make(true, false, {0x17, 0, 0, 0, 0, 1}, ts); }
av::Packet Key(uint32_t ts) { return Make(true, false, {0x17, 1, 0, 0, 0, 9}, ts); }
av::Packet Inter(uint32_t ts) { return Make(true, false, {0x27, 1, 0, 0, 0, 9}, ts); }
av::Packet AacSeq(uint32_t ts) { return Make(false, false, {0xAF, 0, 0x12, 0x10}, ts); }
av::Packet Aac(uint32_t ts) { return Make(false, false, {0xAF, 1, 0x21}, ts); }

class Recorder final : public av::WriteCloser {
 public:
  explicit Recorder(size_t fail_at = SIZE_MAX) : fail_at_(fail_at) {}
  bool Alive() override { return true; }
  void CalcBaseTimestamp() override {}
  void Close(const Error&) override {}
  av::Info Info() override { return {}; }
  Status Write(const av::Packet& p) override {
    if (got.size() == fail_at_) return Fail("write refused");
    got.push_back(p.TimeStamp);
    bytes.emplace_back(p.Data.span().begin(), p.Data.span().end());
    return {};
  }
  std::vector<uint32_t> got;
  std::vector<std::vector<uint8_t>> bytes;

 private:
  size_t fail_at_;
};

std::vector<uint32_t> Replay(const Cache& c) {
  Recorder r;
  EXPECT_TRUE(c.Send(r));
  return r.got;
}

TEST(CacheTest, LateWriterGetsMetadataSequenceHeadersThenTheCurrentGop) {
  Cache c;
  // Timestamps name the packets: 1xx before the first key frame, 2xx the first GOP, 3xx
  // the second.
  for (auto p : {Meta(100), VideoSeq(101), AacSeq(102), Inter(103), Aac(104)}) c.Write(p);
  EXPECT_EQ(Replay(c), (std::vector<uint32_t>{100, 101, 102}))
      << "before the first key frame only metadata and sequence headers are cached";
  for (auto p : {Key(200), Aac(201), Inter(202), Key(300), Inter(301), Aac(302), Inter(303)}) {
    c.Write(p);
  }
  EXPECT_EQ(Replay(c), (std::vector<uint32_t>{100, 101, 102, 300, 301, 303}))
      << "audio frames are never replayed; a key frame starts a new GOP";
  c.Write(Meta(400));
  c.Write(AacSeq(401));
  EXPECT_EQ(Replay(c), (std::vector<uint32_t>{400, 101, 401, 300, 301, 303}))
      << "a newer metadata packet or sequence header replaces the cached one";
}

// The metadata and sequence headers stay for the whole broadcast: they keep bytes of their
// own, not the buffer they came in (a receive block, which would stay unused meanwhile).
TEST(CacheTest, MetadataAndSequenceHeadersKeepTheirBytesNotTheirBuffers) {
  Cache c;
  std::vector<std::weak_ptr<const std::vector<uint8_t>>> buffers;
  std::vector<std::vector<uint8_t>> sent;
  for (auto p : {Meta(1), VideoSeq(2), AacSeq(3)}) {
    // A view of part of a larger buffer, as the reader hands on a payload of a block.
    auto block = std::make_shared<std::vector<uint8_t>>(3, 0xEE);
    block->insert(block->end(), p.Data.span().begin(), p.Data.span().end());
    block->push_back(0xEE);
    p.Data =
        av::SharedBytes::Keep(block, std::span<const uint8_t>(*block).subspan(3, p.Data.size()));
    sent.emplace_back(p.Data.span().begin(), p.Data.span().end());
    buffers.push_back(block);
    c.Write(p);
  }
  for (size_t i = 0; i < buffers.size(); i++) EXPECT_TRUE(buffers[i].expired()) << i;
  Recorder r;
  ASSERT_TRUE(c.Send(r));
  EXPECT_EQ(r.bytes, sent);
}

TEST(CacheTest, GopHoldsAtMostMaxPacketsUntilTheNextKeyFrame) {
  Cache c;
  c.Write(Key(0));
  for (uint32_t i = 1; i <= maxGOPCap; i++) c.Write(Inter(i));
  auto got = Replay(c);
  ASSERT_EQ(got.size(), static_cast<size_t>(maxGOPCap));
  EXPECT_EQ(got.back(), static_cast<uint32_t>(maxGOPCap - 1)) << "the 1025th packet is not cached";
  c.Write(Key(5000));
  c.Write(Inter(5001));
  EXPECT_EQ(Replay(c), (std::vector<uint32_t>{5000, 5001}));
}

TEST(CacheTest, SendStopsAtTheFirstFailedWrite) {
  Cache c;
  for (auto p : {Meta(1), VideoSeq(2), AacSeq(3), Key(4), Inter(5)}) c.Write(p);
  Recorder r(/*fail_at=*/2);
  auto s = c.Send(r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "write refused");
  EXPECT_EQ(r.got, (std::vector<uint32_t>{1, 2}));
}

}  // namespace
}  // namespace corvex::relay::media::rtmp::cache
