/*
 * Exercises a peer's streams over in-memory pipes: sending, accepting, opening by itself, and
 * sending without reused streams. Link gives a started stream together with the far end of its
 * pipe, so a test can read the exact bytes a Send produced or ask whether the stream was stopped.
 * The boolean given to Peer marks it as outbound, which decides whether it opens streams or
 * accepts them. One test changes the global configuration and has to put it back.
 */
#include "chain/p2pl/peer/peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "chain/p2pl/peer/peer_test_util.h"
#include "chain/p2pl/transport/pipe_test_util.h"
#include "platform/config/reader.h"

namespace corvex::p2pl::peer {
namespace {

using namespace std::chrono_literals;
using corvex::common::Bytes;
using transport::testutil::Pipe;

// A started stream and the raw far end of its pipe.
struct Linked {
  std::shared_ptr<transport::BufferedStream> stream;
  std::shared_ptr<transport::testutil::PipeEnd> far;
};

// The stream takes the near end; the far end is returned with it so the test can read what the
// stream writes.
Linked Link() {
  auto [near, far] = Pipe();
  auto s = transport::NewBufferedStream(near, nullptr);
  s->Start(sync::Context());
  return {s, far};
}

// Reads exactly n bytes from the far end.
std::vector<uint8_t> ReadN(net::ByteStream& far, size_t n) {
  std::vector<uint8_t> out(n);
  EXPECT_TRUE(far.ReadFull(out)) << "the far end got " << n << " bytes";
  return out;
}

TEST(Peer, SendQueuesTheRLPOnTheChannelStream) {
  Peer p(testutil::TestAddrInfo(1), false);
  auto link = Link();
  p.AcceptStream(corvex::common::ChannelIDVote, link.stream);
  ASSERT_TRUE(p.Send(corvex::common::ChannelIDVote, std::any(Bytes{0xaa, 0xbb})));
  // One chunk: the 16-byte header, then the RLP of the two bytes.
  auto got = ReadN(*link.far, 19);
  // In RLP a short byte string is led by 0x80 plus its length, so two bytes become 0x82, 0xaa,
  // 0xbb. With the 16-byte header that makes the 19 bytes read.
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 16, got.end()),
            (std::vector<uint8_t>{0x82, 0xaa, 0xbb}));
  // The size is big-endian in bytes 4 to 7, so a small value shows in byte 7, and byte 8 holds the
  // marker.
  EXPECT_EQ(got[7], 3) << "payload size";
  EXPECT_EQ(got[8], 1) << "EOF marker";

  // No stream on channels that get none; a stopped stream fails when it writes.
  EXPECT_FALSE(p.Send(corvex::common::ChannelIDCC, std::any(Bytes{1})));
  EXPECT_FALSE(p.Send(corvex::common::ChannelIDNATMapping, std::any(Bytes{1})));
  p.StopStream(corvex::common::ChannelIDVote);
  // Stopping leaves the stream in its slot, so a lookup that finds a stream does not mean that it
  // can still send.
  EXPECT_EQ(p.Stream(corvex::common::ChannelIDVote), link.stream) << "stays recorded";
  EXPECT_FALSE(p.Send(corvex::common::ChannelIDVote, std::any(Bytes{1})));
  // Content the encoder cannot encode.
  EXPECT_FALSE(p.Send(corvex::common::ChannelIDVote, std::any(3.5)));
}

TEST(Peer, AcceptStreamReplacesForInboundAndIsIgnoredForOutbound) {
  Peer in(testutil::TestAddrInfo(1), false);
  auto first = Link(), second = Link();
  in.AcceptStream(corvex::common::ChannelIDBlock, first.stream);
  in.AcceptStream(corvex::common::ChannelIDBlock, second.stream);
  EXPECT_TRUE(first.stream->Stopped()) << "the replaced stream is stopped";
  EXPECT_EQ(in.Stream(corvex::common::ChannelIDBlock), second.stream);

  Peer out(testutil::TestAddrInfo(2), true);
  auto third = Link();
  out.AcceptStream(corvex::common::ChannelIDBlock, third.stream);
  EXPECT_EQ(out.Stream(corvex::common::ChannelIDBlock), nullptr);
  // An ignored stream is left running, so it remains the caller's to stop.
  EXPECT_FALSE(third.stream->Stopped());
  in.Stop();
  EXPECT_TRUE(second.stream->Stopped());
}

TEST(Peer, OutboundPeerOpensTheElevenChannelsAfterTheDelay) {
  Peer p(testutil::TestAddrInfo(1), true);
  std::mutex mu;
  std::vector<ChannelIDEnum> asked;
  std::vector<Linked> links;
  // One channel fails with an error and another succeeds with a null stream. Both must end up
  // without a stream, and neither may keep the channels after it from being opened.
  p.SetStreamCreator([&](ChannelIDEnum ch) -> Expected<std::shared_ptr<transport::BufferedStream>> {
    std::lock_guard<std::mutex> lock(mu);
    asked.push_back(ch);
    if (ch == corvex::common::ChannelIDPing) return Fail("refused");
    if (ch == corvex::common::ChannelIDSentrix) return std::shared_ptr<transport::BufferedStream>();
    links.push_back(Link());
    return links.back().stream;
  });
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.OpenStreams());
  // Opening goes on after OpenStreams returns, so the results are looked at after Wait; from here
  // on asked is read without mu.
  p.Wait();
  // Just a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
  // Compares the order as well as the set of channels, and shows that each was asked for once.
  EXPECT_EQ(asked, std::vector<ChannelIDEnum>(Channels.begin(), Channels.end()));
  EXPECT_NE(p.Stream(corvex::common::ChannelIDBlock), nullptr);
  EXPECT_EQ(p.Stream(corvex::common::ChannelIDPing), nullptr) << "creator failed";
  EXPECT_EQ(p.Stream(corvex::common::ChannelIDSentrix), nullptr) << "neither stream nor error";
  EXPECT_TRUE(p.Send(corvex::common::ChannelIDBlock, std::any(Bytes{1})));

  // Inbound peers open nothing; Stop before the delay ends keeps an outbound one from it.
  std::atomic<int> calls{0};
  auto creator = [&](ChannelIDEnum) -> Expected<std::shared_ptr<transport::BufferedStream>> {
    calls++;
    return std::shared_ptr<transport::BufferedStream>();
  };
  Peer inbound(testutil::TestAddrInfo(2), false);
  inbound.SetStreamCreator(creator);
  inbound.OpenStreams();
  inbound.Wait();
  Peer stopped(testutil::TestAddrInfo(3), true);
  stopped.SetStreamCreator(creator);
  stopped.OpenStreams();
  // Stop comes right after OpenStreams, while the delay is still running, so the creator must not
  // be called at all.
  stopped.Stop();
  stopped.Wait();
  EXPECT_EQ(calls.load(), 0);
}

TEST(Peer, WithoutReusedStreamsEachMessageGetsAStreamOfItsOwn) {
  // The setting is global to the process, so it also affects peers made by other tests until it is
  // restored.
  config::Global().Set("p2p.reuseStream", false);
  Peer p(testutil::TestAddrInfo(1), false);
  std::vector<std::shared_ptr<transport::testutil::PipeEnd>> fars;
  p.SetRawStreamCreator([&](ChannelIDEnum) -> Expected<std::shared_ptr<common::ReadWriteCloser>> {
    auto [near, far] = Pipe();
    fars.push_back(far);
    return std::shared_ptr<common::ReadWriteCloser>(near);
  });
  // The results are stored and asserted later: a failing ASSERT leaves the test at once and would
  // skip the line that restores the setting.
  bool sent = p.Send(corvex::common::ChannelIDTransaction, std::any(Bytes{7, 8, 9}));
  bool refused = p.Send(corvex::common::ChannelIDTransaction, std::any(3.5));
  config::Global().Set("p2p.reuseStream", true);  // the default, for the tests after this one
  ASSERT_TRUE(sent);
  EXPECT_FALSE(refused);
  // Two sends but one stream: the content that cannot be encoded was refused before a stream was
  // asked for.
  ASSERT_EQ(fars.size(), 1u);
  // Unframed, then the end of the stream.
  EXPECT_EQ(ReadN(*fars[0], 4), (std::vector<uint8_t>{0x83, 7, 8, 9}));
  uint8_t more;
  // A read of 0 bytes is the end of the stream, which here is what marks the end of the message in
  // place of a header.
  EXPECT_EQ(*fars[0]->Read(std::span<uint8_t>(&more, 1)), 0u) << "closed after the message";
}

}  // namespace
}  // namespace corvex::p2pl::peer
