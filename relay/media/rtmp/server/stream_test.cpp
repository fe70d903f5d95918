// The fan-out's own rules with in-memory readers and writers: malformed messages never
// reach a writer, a writer is closed exactly once, and a segmenter attached after its
// publisher's end is closed rather than left filed.
#include "relay/media/rtmp/server/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "relay/media/rtmp/server/rtmp_stream.h"
#include "relay/media/rtmp/server/vir_reader.h"

namespace corvex::relay::media::rtmp::server {
namespace {

using namespace std::chrono_literals;

// A connection that hands out the queued messages, then blocks until closed.
class FakeConn final : public StreamReadWriteCloser {
 public:
  // The address of the payload bytes is noted before the message is queued, so a test can compare
  // it with what a reader hands out. That comparison holds only while copying a ChunkStream leaves
  // its Payload on the same buffer.
  void Push(uint32_t type, std::vector<uint8_t> body, uint32_t ts) {
    ChunkStream cs;
    cs.TypeID = type;
    cs.Timestamp = ts;
    cs.Length = static_cast<uint32_t>(body.size());
    cs.Data = Payload::FromBytes(body);
    std::lock_guard lock(mu_);
    pushed.push_back(cs.Data.data());
    q_.push_back(cs);
    cv_.notify_all();
  }
  void Close(const Error&) override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  Info GetInfo() override { return {"live", "n", "rtmp://127.0.0.1/live/n"}; }
  Status Read(ChunkStream* cs) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !q_.empty(); });
    // The flag is tested before the queue, so messages still queued when Close is called are lost.
    // A test has to wait for the packets it needs before it closes the connection.
    if (closed_) return Fail("use of closed network connection");
    *cs = q_.front();
    q_.pop_front();
    return {};
  }
  Status Write(const ChunkStream&) override { return {}; }

  std::vector<const uint8_t*> pushed;  // where each pushed payload's bytes are

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChunkStream> q_;
  bool closed_ = false;
};

class FakeWriter final : public av::WriteCloser {
 public:
  // The key equals the path of FakeConn's URL, so writer and reader meet under one stream. A
  // writer given the reader's Uid and inter set to true plays the publisher's own segmenter; any
  // other uid is an ordinary player.
  FakeWriter(std::string uid, bool inter) {
    info_.Key = "live/n";
    info_.UID = std::move(uid);
    info_.Inter = inter;
  }
  bool Alive() override { return alive.load(); }
  void CalcBaseTimestamp() override {}
  // Each call is appended instead of setting a flag, so a second close shows up as a second entry.
  void Close(const Error& err) override {
    std::lock_guard lock(mu);
    closes.push_back(err.message());
    cv.notify_all();
  }
  av::Info Info() override { return info_; }
  Status Write(const av::Packet& p) override {
    std::lock_guard lock(mu);
    got.push_back(p);
    cv.notify_all();
    return {};
  }
  // The predicate runs with mu held: it may read got and closes directly, but must not lock mu
  // itself. On timeout the result is the predicate's last value.
  bool WaitFor(std::chrono::seconds limit, const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }

  // Atomic because a test clears it while another task may be asking Alive.
  std::atomic<bool> alive{true};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> closes;
  std::vector<av::Packet> got;

 private:
  av::Info info_;
};

// Six messages go in and only those stamped 40 and 45 may come out. All are queued before the
// first Read, so neither Read has to wait and no second thread is needed.
TEST(VirReaderTest, MessagesWhoseTagHeaderDoesNotParseAreDropped) {
  auto conn = std::make_shared<FakeConn>();
  VirReader r(conn);
  // In 0x17 the high four bits, 1, mark a key frame and the low four, 7, the AVC codec. With the
  // packet type and a three-byte composition time that makes the 5-byte tag header, leaving 0xAA
  // as payload.
  conn->Push(kMsgVideo, {0x17, 1, 0, 0, 0, 0xAA}, 40);  // a key frame
  conn->Push(kMsgAudio, {}, 41);                        // empty audio body
  conn->Push(kMsgVideo, {0x27, 1, 0}, 42);              // video body under 5 bytes
  conn->Push(kMsgDataAmf0, {}, 43);                     // empty data body
  conn->Push(kMsgUserControl, {0, 0, 0, 0, 0, 1}, 44);  // not media
  // The high four bits of 0xAF are 10, the AAC sound format, and the 1 after it is the AAC packet
  // type for raw data.
  conn->Push(kMsgAudio, {0xAF, 1, 0x21}, 45);
  av::Packet p;
  ASSERT_TRUE(r.Read(p));
  ASSERT_NE(p.VideoHeader(), nullptr);
  EXPECT_TRUE(p.VideoHeader()->IsKeyFrame());
  EXPECT_EQ(p.TimeStamp, 40u);
  EXPECT_EQ(p.Data.data(), conn->pushed[0]) << "the payload was copied";
  // The same record is read into again: the next packet must carry its own header.
  ASSERT_TRUE(r.Read(p));
  EXPECT_EQ(p.TimeStamp, 45u) << "a malformed message was passed on";
  EXPECT_TRUE(p.IsAudio);
  ASSERT_NE(p.AudioHeader(), nullptr);
  EXPECT_EQ(p.AudioHeader()->SoundFormat(), 10) << "the previous packet's header was kept";
  EXPECT_EQ(p.AudioHeader()->AACPacketType(), 1);
  // All three bytes are expected, since Data keeps the tag header in front of the payload.
  EXPECT_EQ(p.Data.size(), 3u);
  EXPECT_EQ(r.Info().Key, "live/n");
}

TEST(StreamTest, KeyOfUrl) {
  struct Case {
    std::string url;
    std::optional<std::string> key;
  } cases[] = {
      {"rtmp://127.0.0.1:1935/live/0xab", "live/0xab"},
      {"rtmp://h//live/x", "live/x"},
      {"rtmp://h", ""},
      {"rtmp://h/live/x?token=1", "live/x"},
      {"no url/x", std::nullopt},
      {"://h/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyOfURL(c.url), c.key) << c.url;
}

TEST(StreamTest, EndOfPublisherClosesOwnWritersOnceAndKeepsOthers) {
  sync::TaskGroup tasks;
  auto conn = std::make_shared<FakeConn>();
  auto reader = std::make_shared<VirReader>(conn);
  auto s = Stream::NewStream(&tasks, reader->Info());
  auto own = std::make_shared<FakeWriter>(reader->Uid, true);
  auto player = std::make_shared<FakeWriter>("player", false);
  // Both writers are attached before the reader and before any message is pushed, so neither can
  // miss the start of the stream.
  s->AddWriter(own);
  s->AddWriter(player);
  s->AddReader(reader);
  conn->Push(kMsgVideo, {0x17, 0, 0, 0, 0, 1}, 0);  // sequence header
  conn->Push(kMsgVideo, {0x17, 1, 0, 0, 0, 2}, 0);
  conn->Push(kMsgVideo, {0x27, 1, 0, 0, 0, 3}, 40);
  // This wait has to come before conn->Close, because the fake connection drops whatever is still
  // queued at that point.
  ASSERT_TRUE(own->WaitFor(10s, [&] { return own->got.size() >= 2; }))
      << "step: the cache sent to a new writer";
  // The segmenter stops being fed: the sweep and the end of the stream task both reach it.
  own->alive = false;
  // The segmenter is no longer alive and is left out of the count. The reader still counts because
  // its last Read began well within writeTimeout.
  EXPECT_EQ(s->CheckAlive(), 2) << "a live reader and the player";
  conn->Close(Error());
  ASSERT_TRUE(own->WaitFor(10s, [&] { return !own->closes.empty(); }));
  // Once the stream task is over, a second close made by it would already be recorded, so the
  // exact comparison below cannot pass too early.
  tasks.Wait();
  EXPECT_EQ(own->closes, (std::vector<std::string>{"write timeout"}));
  EXPECT_TRUE(player->closes.empty());
  EXPECT_EQ(s->GetWs().count("player"), 1u);
  EXPECT_FALSE(s->isStart());
}

// The reverse order of the test above: waiting for the tasks makes sure the publisher's end has
// been fully handled before the writer arrives.
TEST(StreamTest, OwnWriterAttachedAfterItsPublisherEndedIsClosedAtOnce) {
  sync::TaskGroup tasks;
  auto conn = std::make_shared<FakeConn>();
  auto reader = std::make_shared<VirReader>(conn);
  auto s = Stream::NewStream(&tasks, reader->Info());
  s->AddReader(reader);
  conn->Close(Error());  // the broadcaster went before its segmenter was attached
  tasks.Wait();
  auto own = std::make_shared<FakeWriter>(reader->Uid, true);
  s->AddWriter(own);
  // Checked without waiting, so the close must have happened by the time AddWriter returns.
  EXPECT_EQ(own->closes, (std::vector<std::string>{"closed"}));
  EXPECT_TRUE(s->GetWs().empty());
  EXPECT_EQ(s->CheckAlive(), 0) << "the sweep may now remove the stream";
}

// Both fake connections report the same URL, so both readers map to the key "live/n" and the
// second one takes over from the first.
TEST(StreamTest, NewReaderUnderTheSameKeyGetsANewStreamAndTheWritersMove) {
  auto rs = RtmpStream::NewRtmpStream();
  auto c1 = std::make_shared<FakeConn>();
  auto r1 = std::make_shared<VirReader>(c1);
  rs->HandleReader(r1);
  auto player = std::make_shared<FakeWriter>("player", false);
  rs->HandleWriter(player);
  // Held here so that the replaced stream can still be inspected after the registry files another
  // under its key.
  auto old = rs->GetStreams().at("live/n");
  auto c2 = std::make_shared<FakeConn>();
  auto r2 = std::make_shared<VirReader>(c2);
  rs->HandleReader(r2);
  auto now = rs->GetStreams().at("live/n");
  EXPECT_NE(now, old);
  EXPECT_EQ(now->ID(), r2->Uid);
  EXPECT_EQ(now->GetWs().count("player"), 1u);
  EXPECT_TRUE(old->GetWs().empty());
  // Only the second connection is given a message, so a packet that reaches the player can have
  // come only from the new reader.
  c2->Push(kMsgVideo, {0x17, 1, 0, 0, 0, 2}, 7);
  EXPECT_TRUE(player->WaitFor(10s, [&] { return !player->got.empty(); }))
      << "step: the moved writer fed by the new reader";
}

}  // namespace
}  // namespace corvex::relay::media::rtmp::server
