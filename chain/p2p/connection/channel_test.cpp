/*
 * Checks the packet cutting, the reassembly and the round-robin choice by driving the buffers
 * directly on one thread, with no socket or connection. The send tests emit packets by hand in
 * place of the send thread, the receive tests feed handmade packets through Pkt, and the group
 * test combines selection with emission.
 */
#include "chain/p2p/connection/channel.h"

#include <gtest/gtest.h>

#include <numeric>

namespace corvex::p2p::connection {
namespace {

using Bytes = std::vector<uint8_t>;

// The lengths sit on and around multiples of 1024, where an off-by-one would show as a missing
// byte or an extra empty packet. One SendBuffer per case keeps the sequence numbers independent.
TEST(SendBuffer, CutsMessagesIntoPackets) {
  const struct {
    size_t len;
    std::vector<size_t> sizes;
  } cases[] = {
      {1, {1}},
      {1024, {1024}},
      {1025, {1024, 1}},
      {2049, {1024, 1024, 1}},
      {3072, {1024, 1024, 1024}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    SendBuffer sb;
    Bytes msg(c.len);
    // The values count up and wrap after 255, so bytes lost or swapped inside a packet show up in
    // the comparison with joined.
    std::iota(msg.begin(), msg.end(), 0);
    ASSERT_TRUE(sb.TryInsert(msg));
    Bytes joined;
    for (size_t i = 0; i < c.sizes.size(); i++) {
      ASSERT_TRUE(sb.HasData());
      Packet p = sb.EmitPacket(common::ChannelIDBlock);
      EXPECT_EQ(p.ChannelID, common::ChannelIDBlock);
      EXPECT_EQ(p.Bytes.size(), c.sizes[i]);
      EXPECT_EQ(p.SeqID, i);
      EXPECT_EQ(p.IsEOF, i + 1 == c.sizes.size() ? 1 : 0);
      joined.insert(joined.end(), p.Bytes.begin(), p.Bytes.end());
    }
    EXPECT_EQ(joined, msg);
    EXPECT_FALSE(sb.HasData());
    EXPECT_EQ(sb.queueSize(), 0);
    Packet empty = sb.EmitPacket(common::ChannelIDBlock);
    EXPECT_TRUE(empty.Bytes.empty());
    EXPECT_EQ(empty.IsEOF, 1);
    EXPECT_EQ(empty.SeqID, 0u);
  }
}

// One message waiting and one being cut, at most: room opens when the send thread takes
// the waiting one into its workspace.
TEST(SendBuffer, OneWaitingOneInProgress) {
  SendBuffer sb;
  EXPECT_TRUE(sb.CanInsert());
  ASSERT_TRUE(sb.TryInsert(Bytes(2000, 1)));
  EXPECT_FALSE(sb.CanInsert()) << "queued";
  EXPECT_FALSE(sb.TryInsert(Bytes(5, 2))) << "the queue's one place is taken";
  // Sends 1024 of the 2000 bytes and leaves 976 in the workspace, which frees the queue's place
  // while the message still counts.
  sb.EmitPacket(1);  // takes the first into the workspace
  EXPECT_FALSE(sb.CanInsert()) << "in progress";
  ASSERT_TRUE(sb.TryInsert(Bytes(5, 3)));
  EXPECT_EQ(sb.queueSize(), 2);
  EXPECT_FALSE(sb.TryInsert(Bytes(5, 4)));
  EXPECT_EQ(sb.EmitPacket(1).IsEOF, 1);  // the first's last packet
  EXPECT_EQ(sb.queueSize(), 1);
  Packet second = sb.EmitPacket(1);
  // The five 3s come out next, so the refused inserts of 2s and 4s left nothing behind.
  EXPECT_EQ(second.Bytes, common::Bytes(Bytes(5, 3)));
  EXPECT_EQ(sb.queueSize(), 0);
  EXPECT_TRUE(sb.CanInsert());
}

// Builds a header-channel packet, taking SeqID first and IsEOF second, the reverse of their order
// in Packet.
Packet Pkt(uint64_t seq, uint8_t eof, Bytes b) {
  return Packet{common::ChannelIDHeader, common::Bytes(std::move(b)), eof, seq};
}

TEST(RecvBuffer, ReassemblesInSequenceAndDropsTheRest) {
  RecvBuffer rb(MaxMessageSize(common::ChannelIDHeader));
  using R = RecvBuffer::Result;
  EXPECT_EQ(rb.ReceivePacket(Pkt(1, 0, {9})), R::kOutOfOrder) << "SeqID 1 where 0 is expected";
  EXPECT_EQ(rb.ReceivePacket(Pkt(0, 0, {1, 2})), R::kGathering);
  EXPECT_EQ(rb.ReceivePacket(Pkt(0, 0, {7})), R::kOutOfOrder) << "a repeat is dropped";
  EXPECT_EQ(rb.Gathered(), 2u) << "what was gathered stays";
  EXPECT_EQ(rb.ReceivePacket(Pkt(1, 1, {3})), R::kComplete);
  EXPECT_EQ(Bytes(rb.Message().begin(), rb.Message().end()), (Bytes{1, 2, 3}));
  // Completion resets the expected SeqID, which is why the next message can start at 0 again.
  EXPECT_EQ(rb.chanSeq(), 0u);
  EXPECT_EQ(rb.ReceivePacket(Pkt(0, 1, {4})), R::kComplete);
  EXPECT_EQ(Bytes(rb.Message().begin(), rb.Message().end()), (Bytes{4}));
}

TEST(RecvBuffer, CapsAMessageAndStartsOver) {
  EXPECT_EQ(MaxMessageSize(common::ChannelIDBlock), 12582912u);
  EXPECT_EQ(MaxMessageSize(common::ChannelIDProposal), 12582912u);
  for (common::ChannelIDEnum id : {1, 2, 6, 7, 8, 9, 10, 11, 12, 13}) {
    EXPECT_EQ(MaxMessageSize(id), 1048576u) << int(id);
  }
  using R = RecvBuffer::Result;
  // A cap of 4096 is exactly four full packets, so the boundary is reached without building
  // megabytes of data.
  RecvBuffer rb(4096);
  // Exactly the cap passes.
  for (uint64_t i = 0; i < 4; i++) {
    // The comparison i == 3 doubles as the IsEOF flag, so only the fourth packet ends the message.
    ASSERT_EQ(rb.ReceivePacket(Pkt(i, i == 3, Bytes(1024, 1))),
              i == 3 ? R::kComplete : R::kGathering);
  }
  EXPECT_EQ(rb.Message().size(), 4096u);
  // One byte more is dropped whole; its later packets no longer fit the sequence.
  for (uint64_t i = 0; i < 4; i++)
    ASSERT_EQ(rb.ReceivePacket(Pkt(i, 0, Bytes(1024, 2))), R::kGathering);
  // With 4096 bytes gathered the room left is 0, so a single byte is too much.
  EXPECT_EQ(rb.ReceivePacket(Pkt(4, 0, Bytes(1, 2))), R::kTooLarge);
  EXPECT_EQ(rb.Gathered(), 0u);
  // The drop reset the expected SeqID to 0, so the tail of the dropped message cannot be taken for
  // a new one.
  EXPECT_EQ(rb.ReceivePacket(Pkt(5, 1, Bytes(10, 2))), R::kOutOfOrder);
  // A single packet larger than the cap is refused too.
  EXPECT_EQ(rb.ReceivePacket(Pkt(0, 1, Bytes(5000, 3))), R::kTooLarge);
  // And the channel still works.
  EXPECT_EQ(rb.ReceivePacket(Pkt(0, 1, Bytes{5})), R::kComplete);
  EXPECT_EQ(rb.Message().size(), 1u);
}

TEST(ChannelGroup, RoundRobinOverChannelsWithData) {
  auto g = ChannelGroup::New(common::kConnectionChannelIDs);
  ASSERT_TRUE(g);
  // Strategy 2 is not round robin, so New returns null before it builds any channel.
  EXPECT_FALSE(ChannelGroup::New(common::kConnectionChannelIDs, ChannelGroupConfig{2}));
  ASSERT_EQ(g->channels().size(), 12u);
  EXPECT_EQ(g->getChannel(common::ChannelIDCC), nullptr);
  EXPECT_EQ(g->getChannel(0), nullptr);
  EXPECT_EQ(g->getChannel(14), nullptr);
  // With nothing to send, the search passes all 12 channels and stops at index 11, so the next one
  // starts again from index 0.
  EXPECT_EQ(g->nextChannel(), nullptr);
  for (common::ChannelIDEnum id : {2, 8, 13})
    ASSERT_TRUE(g->getChannel(id)->sendBuf.TryInsert(Bytes(1500, id)));
  std::vector<int> order;
  while (Channel* ch = g->nextChannel()) {
    order.push_back(ch->id);
    ch->sendBuf.EmitPacket(ch->id);
  }
  // The channels take turns packet by packet; draining one before moving on would give 2, 2, 8, 8,
  // 13, 13.
  EXPECT_EQ(order, (std::vector<int>{2, 8, 13, 2, 8, 13}));
}

}  // namespace
}  // namespace corvex::p2p::connection
