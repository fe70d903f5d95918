#include "chain/p2p/connection/connection.h"

#include <gtest/gtest.h>

#include <atomic>

#include "chain/log/log_capture_test_util.h"
#include "chain/p2p/connection/connection_test_util.h"
#include "chain/p2p/logger.h"

namespace corvex::p2p::connection {
namespace {

using Bytes = std::vector<uint8_t>;

rlp::RawValue Raw(Bytes b) { return rlp::RawValue(std::move(b)); }

// Waits up to 30 s for the log to hold `text`.
bool LogShows(const log::LogCapture& cap, const std::string& text) {
  auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (cap.Contents().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Two connections over real sockets, in both dial directions: the handshake finds the
// roles by key whoever dialled, and messages of every channel cross both ways.
TEST(Connection, TwoEndpointsExchangeOnAllChannelsBothDialDirections) {
  for (bool lo_dials : {true, false}) {
    SCOPED_TRACE(lo_dials ? "the opener dials" : "the answerer dials");
    Inbox in_a, in_b;
    KeyPairs keys;
    auto sockets = ConnectLoopback();
    auto a = Connection::CreateConnection(
        lo_dials ? std::move(sockets.dialed) : std::move(sockets.accepted), {});
    auto b = Connection::CreateConnection(
        lo_dials ? std::move(sockets.accepted) : std::move(sockets.dialed), {});
    Expected<crypto::PublicKey> got_b;
    {
      sync::TaskGroup tasks;
      EXPECT_TRUE(tasks.Go([&] { got_b = b->DoEncHandshake(keys.hi, keys.lo.PublicKey()); }));
      auto got_a = a->DoEncHandshake(keys.lo, keys.hi.PublicKey());
      tasks.Wait();
      ASSERT_TRUE(got_a) << "opener: " << got_a.error().message();
      EXPECT_EQ(*got_a, keys.hi.PublicKey());
    }
    ASSERT_TRUE(got_b) << "answerer: " << got_b.error().message();
    EXPECT_EQ(*got_b, keys.lo.PublicKey()) << "the key named in the auth";

    in_a.Install(*a);
    in_b.Install(*b);
    ASSERT_TRUE(a->Start(sync::Context()));
    ASSERT_TRUE(b->Start(sync::Context()));
    const auto& ids = common::kConnectionChannelIDs;
    for (size_t i = 0; i < ids.size(); i++) {
      if (ids[i] == common::ChannelIDPing) continue;  // the connection's own
      ASSERT_TRUE(a->EnqueueMessage(ids[i], Raw(Pattern(2049 + 300 * i, ids[i]))));
      ASSERT_TRUE(b->EnqueueMessage(ids[i], Raw(Pattern(10 + i, ids[i]))));
    }
    auto at_b = in_b.WaitFor(11), at_a = in_a.WaitFor(11);
    ASSERT_EQ(at_b.size(), 11u) << "messages that reached the answerer";
    ASSERT_EQ(at_a.size(), 11u) << "messages that reached the opener";
    for (const auto& m : at_b) {
      size_t i = std::find(ids.begin(), ids.end(), m.ChannelID) - ids.begin();
      EXPECT_EQ(ContentOf(m), common::Bytes(Pattern(2049 + 300 * i, m.ChannelID)))
          << int(m.ChannelID);
    }
    for (const auto& m : at_a) {
      size_t i = std::find(ids.begin(), ids.end(), m.ChannelID) - ids.begin();
      EXPECT_EQ(ContentOf(m), common::Bytes(Pattern(10 + i, m.ChannelID))) << int(m.ChannelID);
    }
    a->Stop();
    b->Stop();
  }
}

// Without a frame layer, packets travel as bare RLP through the buffered writer, which
// the flush timer empties; the far end decodes them from its buffered reader.
TEST(Connection, UnframedPacketsAreFlushedAndRead) {
  Inbox inbox;
  auto sockets = ConnectLoopback();
  auto a = Connection::CreateConnection(std::move(sockets.dialed), {});
  auto b = Connection::CreateConnection(std::move(sockets.accepted), {});
  inbox.Install(*b);
  ASSERT_TRUE(a->Start(sync::Context()));
  // The first packet, read off the wire by hand before b starts.
  ASSERT_TRUE(a->EnqueueMessage(common::ChannelIDOstrelVote, Raw(Pattern(1500, 12))));
  Packet first;
  {
    rlp::Stream s(b->GetBufReader(), 1048576);
    ASSERT_TRUE(s.Decode(&first)) << "no packet reached the wire";
  }
  EXPECT_EQ(first.ChannelID, common::ChannelIDOstrelVote);
  EXPECT_EQ(first.Bytes.size(), 1024u);
  EXPECT_EQ(first.IsEOF, 0);
  ASSERT_TRUE(b->Start(sync::Context()));
  ASSERT_TRUE(a->EnqueueMessage(common::ChannelIDHeader, Raw(Pattern(3000, 2))));
  auto got = inbox.WaitFor(1);
  ASSERT_EQ(got.size(), 1u) << "the message never came through the flush";
  EXPECT_EQ(ContentOf(got[0]), common::Bytes(Pattern(3000, 2)));
}

// A node that meets its own key opens on both ends, and both handshakes fail.
TEST(Connection, OwnKeyOnBothEndsFails) {
  auto key = crypto::GenerateKeyPair()->first;
  auto sockets = ConnectLoopback();
  auto a = Connection::CreateConnection(std::move(sockets.dialed), {});
  auto b = Connection::CreateConnection(std::move(sockets.accepted), {});
  Expected<crypto::PublicKey> got_b;
  {
    sync::TaskGroup tasks;
    EXPECT_TRUE(tasks.Go([&] { got_b = b->DoEncHandshake(key, key.PublicKey()); }));
    auto got_a = a->DoEncHandshake(key, key.PublicKey());
    EXPECT_FALSE(got_a) << "the dialler's handshake passed";
  }
  EXPECT_FALSE(got_b) << "the listener's handshake passed";
}

// The exact packets: twelve channels' messages go out one packet each in turn, and a
// 2049-byte message is three packets of 1024, 1024 and 1 with SeqID 0, 1 and 2.
TEST(Connection, InterleavesChannelsPacketByPacket) {
  ConnAndPeer cp;
  const auto& ids = common::kConnectionChannelIDs;
  for (auto id : ids) ASSERT_TRUE(cp.conn->EnqueueMessage(id, Raw(Pattern(2049, id))));
  ASSERT_TRUE(cp.conn->Start(sync::Context()));
  for (uint64_t seq = 0; seq < 3; seq++) {
    for (auto id : ids) {
      SCOPED_TRACE(testing::Message() << "channel " << int(id) << " packet " << seq);
      auto p = cp.peer.rw->ReadPacket();
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(p->ChannelID, id);
      EXPECT_EQ(p->SeqID, seq);
      EXPECT_EQ(p->IsEOF, seq == 2 ? 1 : 0);
      auto want = Pattern(2049, id);
      size_t from = seq * 1024, n = seq == 2 ? 1 : 1024;
      EXPECT_EQ(p->Bytes, common::Bytes(Bytes(want.begin() + from, want.begin() + from + n)));
    }
  }
}

// What the far end sends: out-of-sequence and unknown-channel packets are dropped,
// interleaved messages come out whole, a ping is answered, and a message past its
// channel's cap is dropped while the connection goes on.
TEST(Connection, ReassemblesWhatThePeerSends) {
  log::LogCapture cap(Logger().logger());
  Inbox inbox;  // outlives the connection, whose threads hand it messages
  ConnAndPeer cp;
  inbox.Install(*cp.conn);
  ASSERT_TRUE(cp.conn->Start(sync::Context()));
  auto send = [&](common::ChannelIDEnum ch, uint64_t seq, uint8_t eof, Bytes b) {
    ASSERT_TRUE(cp.peer.rw->WritePacket(Packet{ch, common::Bytes(std::move(b)), eof, seq}));
  };
  send(common::ChannelIDHeader, 0, 0, Bytes(1024, 0x21));
  send(common::ChannelIDBlock, 0, 0, Bytes(1024, 0x31));
  send(common::ChannelIDCC, 0, 1, Bytes{1});  // no such channel on a connection
  send(0, 0, 1, Bytes{1});
  send(14, 0, 1, Bytes{1});
  send(common::ChannelIDHeader, 1, 1, Bytes{0x22});
  send(common::ChannelIDProposal, 1, 1, Bytes{0x40});  // SeqID 1 where 0 is expected
  send(common::ChannelIDBlock, 1, 1, Bytes(5, 0x32));
  send(common::ChannelIDProposal, 0, 1, Bytes{0x41});
  send(common::ChannelIDPing, 0, 1, Bytes{0x00});
  auto pong = cp.peer.rw->ReadPacket();  // the connection's own pings come every 40 s only
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_EQ(*pong, (Packet{common::ChannelIDPing, common::Bytes{0x01}, 1, 0})) << "the pong";

  auto got = inbox.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  Bytes header(1024, 0x21), block(1024, 0x31);
  header.push_back(0x22);
  block.insert(block.end(), 5, 0x32);
  EXPECT_EQ(got[0].ChannelID, common::ChannelIDHeader);
  EXPECT_EQ(ContentOf(got[0]), common::Bytes(header));
  EXPECT_EQ(got[1].ChannelID, common::ChannelIDBlock);
  EXPECT_EQ(ContentOf(got[1]), common::Bytes(block));
  EXPECT_EQ(got[2].ChannelID, common::ChannelIDProposal);
  EXPECT_EQ(ContentOf(got[2]), common::Bytes(Bytes{0x41}));

  // 1 MiB and one packet more on channel 8: dropped; the next message passes.
  for (uint64_t i = 0; i < 1025; i++) send(common::ChannelIDPeerDiscovery, i, 0, Bytes(1024, 8));
  send(common::ChannelIDPeerDiscovery, 1025, 1, Bytes(1, 8));
  send(common::ChannelIDPeerDiscovery, 0, 1, Bytes{0x88});
  got = inbox.WaitFor(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(ContentOf(got[3]), common::Bytes(Bytes{0x88}));
  EXPECT_TRUE(LogShows(cap, "Dropped a message on channel 8 larger than 1048576 bytes"));
  EXPECT_EQ(cap.Contents().find("Invalid Ping/Pong"), std::string::npos);
}

// A flipped bit in the header or the body ends the receive thread with the frame
// layer's error; an intact frame before it passes.
TEST(Connection, RefusesAFlippedBit) {
  const struct {
    size_t byte;
    const char* want;
  } cases[] = {
      {3, "bad header MAC"}, {20, "bad header MAC"}, {40, "bad frame MAC"}, {70, "bad frame MAC"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.byte);
    log::LogCapture cap(Logger().logger());
    Inbox inbox;  // outlives the connection, whose threads hand it messages
    ConnAndPeer cp;
    inbox.Install(*cp.conn);
    ASSERT_TRUE(cp.conn->Start(sync::Context()));
    Packet p{common::ChannelIDVote, common::Bytes(Bytes(30, 6)), 1, 0};  // an 80-byte frame
    ASSERT_TRUE(cp.peer.rw->WritePacket(p));
    ASSERT_EQ(inbox.WaitFor(1).size(), 1u) << "an intact frame passes";
    cp.peer.wire.flipByte = c.byte;
    ASSERT_TRUE(cp.peer.rw->WritePacket(p));
    EXPECT_TRUE(LogShows(
        cap,
        std::string("recvRoutine: failed to decode packet: Packet{0: T:0}, error: ") + c.want));
    ASSERT_TRUE(cp.peer.rw->WritePacket(p)) << "the socket is still open";
    EXPECT_EQ(inbox.Size(), 1u) << "nothing is read after the bad frame";
  }
}

const Packet kPing{common::ChannelIDPing, common::Bytes{0x00}, 1, 0};

// A peer that sends nothing: a ping on each tick, and on the tick after three unanswered
// pings the peer is given up and the error handler runs, once, with no value.
TEST(Connection, DropsASilentPeerByItsPingTimer) {
  ConnectionConfig cfg;
  cfg.PingTimeout = 100ms;
  std::atomic<int> calls{0};
  sync::Chan<bool> stopped(4);
  auto start = std::chrono::steady_clock::now();
  ConnAndPeer cp(cfg, /*conn_dials=*/false);
  cp.conn->SetErrorHandler([&](const std::any& r) {
    calls++;
    stopped.TrySend(r.has_value());
  });
  ASSERT_TRUE(cp.conn->Start(sync::Context()));
  auto r = stopped.RecvFor(sync::Context(), 30s);
  ASSERT_TRUE(r) << "the silent peer was never dropped";
  EXPECT_FALSE(*r) << "a stop with no value";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << "dropped before the fourth tick";
  int pings = 0;
  for (;;) {
    auto p = cp.peer.rw->ReadPacket();
    if (!p) break;  // the connection closed its socket
    EXPECT_EQ(*p, kPing);
    pings++;
  }
  EXPECT_EQ(pings, 3);
  cp.conn->Wait();
  EXPECT_EQ(calls.load(), 1);
}

// Two live ends answer each other's pings, so neither gives up.
TEST(Connection, AnsweredPingsKeepThePeer) {
  ConnectionConfig cfg;
  cfg.PingTimeout = 200ms;
  sync::Chan<int> stopped(4);
  KeyPairs keys;
  auto sockets = ConnectLoopback();
  auto a = Connection::CreateConnection(std::move(sockets.dialed), cfg);
  auto b = Connection::CreateConnection(std::move(sockets.accepted), cfg);
  {
    sync::TaskGroup tasks;
    EXPECT_TRUE(tasks.Go([&] { EXPECT_TRUE(b->DoEncHandshake(keys.hi, keys.lo.PublicKey())); }));
    ASSERT_TRUE(a->DoEncHandshake(keys.lo, keys.hi.PublicKey()));
  }
  a->SetErrorHandler([&](const std::any&) { stopped.TrySend(1); });
  b->SetErrorHandler([&](const std::any&) { stopped.TrySend(2); });
  ASSERT_TRUE(a->Start(sync::Context()));
  ASSERT_TRUE(b->Start(sync::Context()));
  EXPECT_FALSE(stopped.RecvFor(sync::Context(), 2s)) << "a live peer was dropped";
  EXPECT_LE(a->pendingPings(), cfg.MaxPendingPings);
}

TEST(Connection, ErrorHandlerRunsOnce) {
  std::vector<std::string> seen;
  ConnAndPeer cp;
  cp.conn->SetErrorHandler(
      [&](const std::any& r) { seen.push_back(std::any_cast<Error>(r).message()); });
  ASSERT_TRUE(cp.conn->Start(sync::Context()));
  cp.conn->stopForError(Error("first"));
  cp.conn->stopForError(Error("second"));
  cp.conn->Wait();
  EXPECT_EQ(seen, std::vector<std::string>{"first"});
  EXPECT_FALSE(cp.peer.rw->ReadPacket()) << "the socket is closed";
}

// The socket's own close cannot fail: a Stop of a connection that has closed its socket
// already is the failure the log names, and the first Stop logs none.
TEST(Connection, AStopAfterTheSocketClosedSaysSo) {
  const std::string failed = "Failed to close connection: use of closed network connection";
  ConnAndPeer cp;
  log::LogCapture cap(Logger().logger());
  ASSERT_TRUE(cp.conn->Start(sync::Context()));
  cp.conn->Stop();
  EXPECT_EQ(cap.Contents().find(failed), std::string::npos) << "the first close failed";
  cp.conn->Wait();  // the send thread has ended, closing the socket once more in silence
  EXPECT_EQ(cap.Contents().find(failed), std::string::npos);
  cp.conn->Stop();
  const std::string log = cap.Contents();
  EXPECT_NE(log.find(failed), std::string::npos) << log;
  EXPECT_EQ(log.find(failed), log.rfind(failed)) << "one line per failed close";
}

// A connection stopped before its start (the peer table replaces a peer whose handshake
// thread has yet to start it) ends both threads at once: nothing of it outlives the Stop.
// Without that its send thread would go on until the first ping, 40 s later, failed on the
// closed socket, and retry every message queued meanwhile.
TEST(Connection, AStopBeforeTheStartEndsItsThreadsAtOnce) {
  ConnAndPeer cp;  // the default ping period
  log::LogCapture cap(Logger().logger());
  std::atomic<int> calls{0};
  cp.conn->SetErrorHandler([&](const std::any&) { calls++; });
  cp.conn->Stop();
  ASSERT_TRUE(cp.conn->Start(sync::Context()));
  EXPECT_TRUE(cp.conn->EnqueueMessage(common::ChannelIDBlock, Raw(Pattern(100, 2))));
  sync::TaskGroup waiting;
  EXPECT_TRUE(waiting.Go([&] { cp.conn->Wait(); }));
  EXPECT_TRUE(waiting.WaitFor(20s)) << "the send thread outlived the Stop";
  EXPECT_EQ(calls.load(), 0) << "a stop is no failure";
  EXPECT_EQ(cap.Contents().find("sendPacketBatch: failed to send out packet"), std::string::npos)
      << "the stopped connection tried to send";
  EXPECT_FALSE(cp.peer.rw->ReadPacket()) << "the socket is closed";
}

// One message in progress and one waiting per channel: a further sender waits until the
// send thread takes the waiting one; unknown channels and unencodable messages are
// refused.
TEST(Connection, EnqueueRoomAndRefusals) {
  ConnAndPeer cp;
  log::LogCapture cap(Logger().logger());
  EXPECT_FALSE(cp.conn->EnqueueMessage(common::ChannelIDCC, Raw({1})));
  EXPECT_FALSE(cp.conn->CanEnqueueMessage(common::ChannelIDCC));
  EXPECT_NE(cap.Contents().find("Failed to get channel for ID: 5"), std::string::npos);
  EXPECT_FALSE(cp.conn->EnqueueMessage(common::ChannelIDHeader, std::any(2.5)));
  EXPECT_NE(cap.Contents().find("Failed to encode message to bytes: "), std::string::npos);

  const auto ch = common::ChannelIDHeader;
  EXPECT_TRUE(cp.conn->CanEnqueueMessage(ch));
  ASSERT_TRUE(cp.conn->AttemptToEnqueueMessage(ch, Raw(Pattern(2048, 1))));
  EXPECT_FALSE(cp.conn->CanEnqueueMessage(ch));
  EXPECT_FALSE(cp.conn->AttemptToEnqueueMessage(ch, Raw(Pattern(10, 2))))
      << "the queue's one place is taken";
  EXPECT_TRUE(cp.conn->AttemptToEnqueueMessage(common::ChannelIDVote, std::string("hello")));

  std::atomic<int> third{-1};
  sync::TaskGroup tasks;
  EXPECT_TRUE(tasks.Go([&] { third = cp.conn->EnqueueMessage(ch, Raw(Pattern(10, 2))) ? 1 : 0; }));
  ASSERT_TRUE(cp.conn->Start(sync::Context()));
  tasks.Wait();
  EXPECT_EQ(third.load(), 1) << "the waiting sender got its place";

  std::vector<common::Bytes> header;
  common::Bytes vote;
  while (header.size() < 3 || vote.empty()) {
    auto p = cp.peer.rw->ReadPacket();
    ASSERT_TRUE(p) << p.error().message();
    if (p->ChannelID == ch) header.push_back(p->Bytes);
    if (p->ChannelID == common::ChannelIDVote) vote = p->Bytes;
  }
  EXPECT_EQ(header[0].size() + header[1].size(), 2048u);
  EXPECT_EQ(header[2], common::Bytes(Pattern(10, 2)));
  EXPECT_EQ(vote, common::Bytes(std::vector<uint8_t>{0x85, 'h', 'e', 'l', 'l', 'o'}))
      << "the default encoder writes the RLP of a text";
}

// Sends that never wait: the send queue takes at most 256 messages and 4 MiB (one message
// always, whatever its size), refuses and counts the rest, and the send thread delivers
// what it took to each channel in the order it came.
TEST(Connection, TheSendQueueNeverWaitsAndHasABound) {
  ConnAndPeer cp;
  const auto block = common::ChannelIDBlock, vote = common::ChannelIDOstrelVote;
  ASSERT_TRUE(cp.conn->QueueMessage(block, Raw(Pattern(5 << 20, 1)))) << "one message always";
  EXPECT_FALSE(cp.conn->QueueMessage(vote, Raw({1}))) << "past 4 MiB";
  EXPECT_FALSE(cp.conn->QueueMessage(common::ChannelIDCC, Raw({1}))) << "no such channel";
  EXPECT_EQ(cp.conn->RefusedQueued(), 1u);

  ConnAndPeer small;
  for (int i = 0; i < 256; i++) {
    ASSERT_TRUE(small.conn->QueueMessage(i % 2 ? vote : block, Raw({static_cast<uint8_t>(i)})));
  }
  EXPECT_FALSE(small.conn->QueueMessage(vote, Raw({0}))) << "past 256 messages";
  EXPECT_EQ(small.conn->RefusedQueued(), 1u);
  ASSERT_TRUE(small.conn->Start(sync::Context()));
  std::vector<uint8_t> got[2];
  while (got[0].size() + got[1].size() < 256) {
    auto p = small.peer.rw->ReadPacket();
    ASSERT_TRUE(p) << p.error().message();
    if (p->ChannelID == block || p->ChannelID == vote)
      got[p->ChannelID == vote].push_back(p->Bytes[0]);
  }
  for (int c = 0; c < 2; c++) {
    for (size_t k = 0; k < got[c].size(); k++) {
      EXPECT_EQ(got[c][k], static_cast<uint8_t>(2 * k + c)) << "channel order, message " << k;
    }
  }
}

// A peer that stops reading, while it keeps sending, is given up on the clock of the
// ping check: the blocked write ends at the fourth tick from its start.
TEST(Connection, DropsAPeerThatStopsReadingByItsPingTimer) {
  ConnectionConfig cfg;
  cfg.PingTimeout = 200ms;
  ConnAndPeer cp(cfg);
  sync::Chan<std::string> stopped(4);
  cp.conn->SetErrorHandler([&](const std::any& r) {
    const auto* e = std::any_cast<Error>(&r);
    stopped.TrySend(e ? e->message() : "");
  });
  ASSERT_TRUE(cp.conn->Start(sync::Context()));
  // The peer writes a ping every 50 ms (so it is never silent) and reads nothing, while
  // the connection has megabytes to send it.
  std::atomic<bool> done{false};
  sync::TaskGroup pinger;
  ASSERT_TRUE(pinger.Go([&] {
    while (!done.load() && cp.peer.rw->WritePacket(kPing)) std::this_thread::sleep_for(50ms);
  }));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 16; i++)
    (void)cp.conn->QueueMessage(common::ChannelIDBlock, Raw(Pattern(1 << 20, 3)));
  auto why = stopped.RecvFor(sync::Context(), 30s);
  done.store(true);
  cp.peer.conn->Close();
  pinger.Wait();
  ASSERT_TRUE(why) << "the peer that stopped reading was never dropped";
  EXPECT_EQ(*why, net::kErrTimeout.message());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms) << "dropped before the fourth tick";
}

// A frame of more than the largest packet's RLP is refused at its header, before any room
// is made for it, and the peer goes; a frame of the largest packet still passes.
TEST(Connection, RefusesAFrameLargerThanAnyPacket) {
  ConnAndPeer cp;
  Inbox inbox;
  inbox.Install(*cp.conn);
  sync::Chan<std::string> stopped(4);
  cp.conn->SetErrorHandler([&](const std::any& r) {
    const auto* e = std::any_cast<Error>(&r);
    stopped.TrySend(e ? e->message() : "");
  });
  ASSERT_TRUE(cp.conn->Start(sync::Context()));
  // Channel and IsEOF of two bytes each (a channel the connection drops), SeqID of nine.
  Packet largest{200, common::Bytes(Pattern(maxPayloadSize, 4)), 200, UINT64_MAX};
  auto encoded = rlp::EncodeToBytes(largest);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->size(), maxPacketFrameSize) << "the widest packet fills the bound";
  ASSERT_TRUE(cp.peer.rw->WriteFrame(*encoded));
  Packet fine{common::ChannelIDBlock, common::Bytes(Pattern(maxPayloadSize, 5)), 1, 0};
  ASSERT_TRUE(cp.peer.rw->WritePacket(fine));
  ASSERT_EQ(inbox.WaitFor(1).size(), 1u) << "a full packet passes";
  std::vector<uint8_t> over(maxPacketFrameSize + 1, 0xc0);
  ASSERT_TRUE(cp.peer.rw->WriteFrame(over));
  auto why = stopped.RecvFor(sync::Context(), 30s);
  ASSERT_TRUE(why) << "the peer that sent an oversized frame was not dropped";
  EXPECT_EQ(*why, kErrFrameTooLarge.message());
}

// The key agreement proves no key; the peer's first frame does. Each side writes a ping
// and reads the other's first frame, whoever writes first; a first frame that does not
// authenticate fails, and the packet that did is the first the receive thread handles
// (here a ping, answered once the connection runs).
TEST(Connection, ConfirmSessionTakesThePeersFirstFrame) {
  ConnAndPeer cp;
  ASSERT_TRUE(cp.peer.rw->WritePacket(kPing));
  ASSERT_TRUE(cp.conn->ConfirmSession());
  auto theirs = cp.peer.rw->ReadPacket();
  ASSERT_TRUE(theirs);
  EXPECT_EQ(*theirs, kPing) << "this side's first frame";
  ASSERT_TRUE(cp.conn->Start(sync::Context()));
  auto pong = cp.peer.rw->ReadPacket();
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, (Packet{common::ChannelIDPing, common::Bytes{0x01}, 1, 0}));

  ConnAndPeer forged;
  std::vector<uint8_t> junk(64, 0x5a);
  ASSERT_TRUE(forged.peer.conn->Write(junk));
  auto st = forged.conn->ConfirmSession();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kErrBadHeaderMAC.message());
}

// A receive handler may let the last owner of its connection go (a peer replaced while
// its handler runs): nothing aborts or touches freed memory, no handler runs after that,
// and the socket closes.
TEST(Connection, ItsOwnReceiveHandlerMayLetItGo) {
  ConnAndPeer cp;
  auto* owner = new std::unique_ptr<Connection>(std::move(cp.conn));
  std::atomic<int> handled{0};
  sync::Chan<bool> gone(1);
  (*owner)->SetMessageParser([](common::ChannelIDEnum ch, std::span<const uint8_t> b) {
    return Expected<types::Message>(
        types::Message{"peer", ch, common::Bytes(std::vector<uint8_t>(b.begin(), b.end()))});
  });
  (*owner)->SetReceiveHandler([&handled, &gone, owner](const types::Message&) -> Status {
    if (handled++ == 0) {
      delete owner;  // the connection goes here, on its own receive thread
      gone.TrySend(true);
    }
    return {};
  });
  ASSERT_TRUE((*owner)->Start(sync::Context()));
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(cp.peer.rw->WritePacket(
        Packet{common::ChannelIDTransaction, common::Bytes{static_cast<uint8_t>(i)}, 1, 0}));
  }
  ASSERT_TRUE(gone.RecvFor(sync::Context(), 30s)) << "the handler never ran";
  // The far end sees the socket close: the reads end.
  cp.peer.conn->SetReadDeadline(net::Clock::now() + 30s);
  for (;;) {
    auto p = cp.peer.rw->ReadPacket();
    if (!p) {
      EXPECT_FALSE(p.error().Is(net::kErrTimeout)) << "the socket was never closed";
      break;
    }
  }
  EXPECT_EQ(handled.load(), 1) << "a handler ran after its connection was gone";
}

// A socket that fails every write: the send thread retries after a delay that grows, so
// the error log gets a few lines however many messages are queued meanwhile (without the
// delay it got one per batch, thousands a second).
TEST(Connection, ADeadSocketCostsAFewErrorLines) {
  // Messages queued all the time, and one now and then (each taken whole by the batch
  // that fails, so that the retry finds nothing left to send).
  struct Case {
    const char* name;
    std::chrono::milliseconds every;
    size_t bytes;
  };
  const Case cases[] = {{"a steady stream", 2ms, 4096}, {"a message now and then", 150ms, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnAndPeer cp;
    log::LogCapture cap(Logger().logger());
    ASSERT_TRUE(cp.conn->Start(sync::Context()));
    cp.conn->GetNetconn()->Close();  // every write fails from here on
    const std::string line = "sendPacketBatch: failed to send out packet";
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
      for (auto ch : {common::ChannelIDHeader, common::ChannelIDBlock, common::ChannelIDVote}) {
        (void)cp.conn->AttemptToEnqueueMessage(ch, Raw(Pattern(c.bytes, 1)));
      }
      std::this_thread::sleep_for(c.every);
    }
    size_t lines = 0;
    const std::string log = cap.Contents();
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
      lines++;
    }
    // Retries 0.1, 0.2, 0.4, 0.8 and 1.6 s apart fit 6 tries into 3 s (and then one every
    // 5 s: under 20 lines a minute).
    EXPECT_LE(lines, 6u) << "error lines in 3 s";
    EXPECT_GE(lines, 1u) << "the failed writes were not even tried";
  }
}

}  // namespace
}  // namespace corvex::p2p::connection
