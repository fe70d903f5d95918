/*
 * Drives ConnServer over an in-memory stream and checks both its replies and the state it keeps.
 * RunPhase gets all the client's bytes up front, runs ReadMsg to its end and decodes the server's
 * output back into messages. Because no further input can arrive, a phase without publish or play
 * ends in net::kErrEof, which several tests expect as the normal outcome. Counting writes on the
 * stream shows which replies left together. The last test leaves out the command phase and checks
 * how Write treats data messages.
 */
#include "relay/media/rtmp/conn_server.h"

#include <gtest/gtest.h>

#include <mutex>

#include "relay/media/amf/metadata.h"
#include "relay/media/rtmp/log.h"
#include "relay/media/rtmp/rtmp_test_util.h"

namespace corvex::relay::media::rtmp {
namespace {

using amf::Object;
using amf::Value;

// The server echoes objectEncoding in its connect reply, so a test can pick a value and look for
// it there.
Value ConnectObject(double encoding = 0) {
  return Value(Object{{"app", "live"},
                      {"flashVer", "FMLE/3.0"},
                      {"tcUrl", "rtmp://127.0.0.1:1935/live"},
                      {"objectEncoding", encoding}});
}

// Runs the command phase over `wire` and gives back what the server wrote.
struct Phase {
  // What ReadMsg returned; end of input here means the server was still waiting for publish or
  // play.
  Status status;
  std::vector<Decoded> replies;
  // Write calls seen by the stream, which stand for the flushes that had something to send.
  size_t flushes;
  // The order of these three matters: members are destroyed in reverse, so the server goes before
  // the Conn it points to, and the Conn before its stream.
  std::unique_ptr<MemStream> in;
  std::unique_ptr<Conn> conn;
  std::unique_ptr<ConnServer> server;
};

std::unique_ptr<Phase> RunPhase(const Bytes& wire) {
  auto p = std::make_unique<Phase>();
  p->in = std::make_unique<MemStream>(wire);
  p->conn = std::make_unique<Conn>(p->in.get(), 4096);
  p->server = std::make_unique<ConnServer>(p->conn.get());
  p->status = p->server->ReadMsg();
  p->replies = ReadAll(p->in->Output());
  p->flushes = p->in->write_calls();
  return p;
}

// The info object is the fourth value, after the name, the transaction id and a null or properties
// value; at() throws if a reply is shorter.
const Object& Info(const Decoded& d) { return d.values.at(3).AsObject(); }

TEST(CommandPhase, ConnectIsAnsweredInOneFlush) {
  auto p = RunPhase(Command({"connect", 1.0, ConnectObject()}));
  // The connect was accepted; the phase then ran out of input while waiting for the next command.
  EXPECT_TRUE(p->status.error() == net::kErrEof) << p->status.error().message();
  EXPECT_EQ(p->flushes, 1u);
  ASSERT_EQ(p->replies.size(), 4u);
  EXPECT_EQ(p->replies[0].cs.TypeID, kMsgWindowAckSize);
  EXPECT_EQ(PayloadBE(p->replies[0].cs), 2500000u);
  EXPECT_EQ(p->replies[1].cs.TypeID, kMsgSetPeerBandwidth);
  EXPECT_EQ(PayloadBE(p->replies[1].cs), 2500000u);
  // The byte after the four of the window size is the limit type, 2 for dynamic.
  EXPECT_EQ(p->replies[1].cs.Data[4], 2);
  EXPECT_EQ(p->replies[2].cs.TypeID, kMsgSetChunkSize);
  EXPECT_EQ(PayloadBE(p->replies[2].cs), 1024u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(p->replies[i].cs.CSID, 2u);
    EXPECT_EQ(p->replies[i].cs.StreamID, 0u);
  }
  const auto& r = p->replies[3];
  // The reply uses the chunk stream the request came in on, unlike the control messages on 2.
  EXPECT_EQ(r.cs.CSID, 3u);
  ASSERT_EQ(r.values.size(), 4u);
  EXPECT_EQ(r.values[0], Value("_result"));
  EXPECT_EQ(r.values[1], Value(1.0));
  EXPECT_EQ(r.values[2], Value(Object{{"fmsVer", "FMS/3,0,1,123"}, {"capabilities", 31.0}}));
  EXPECT_EQ(Info(r), (Object{{"level", "status"},
                             {"code", "NetConnection.Connect.Success"},
                             {"description", "Connection succeeded."},
                             {"objectEncoding", 0.0}}));
  // Sending its own Set Chunk Size moved the server from the default 128 to 1024.
  EXPECT_EQ(p->conn->chunk_size(), 1024u);
  EXPECT_EQ(p->server->ConnInfo.App, "live");
  EXPECT_EQ(p->server->ConnInfo.Flashver, "FMLE/3.0");
  EXPECT_EQ(p->server->ConnInfo.TcUrl, "rtmp://127.0.0.1:1935/live");
}

TEST(CommandPhase, ConnectTransactionIdMustBeOne) {
  struct Case {
    double tid;
    bool ok;
  };
  // The id is truncated before it is compared with 1, which is why 1.5 is accepted.
  for (auto c : {Case{2, false}, Case{0, false}, Case{1.5, true}, Case{-1, false}}) {
    SCOPED_TRACE(c.tid);
    auto p = RunPhase(Command({"connect", c.tid, ConnectObject(3)}));
    if (c.ok) {
      EXPECT_TRUE(p->status.error() == net::kErrEof);
      ASSERT_EQ(p->replies.size(), 4u);
      EXPECT_EQ(Info(p->replies[3]).at("objectEncoding"), Value(3.0));
    } else {
      EXPECT_TRUE(p->status.error() == ErrReq);
      EXPECT_EQ(p->status.error().message(), "req error");
      // The id is checked before any control message is queued, so a refused connect writes
      // nothing at all.
      EXPECT_EQ(p->flushes, 0u);
    }
  }
}

TEST(CommandPhase, PublishAfterTheUsualSequence) {
  Bytes wire = Command({"connect", 1.0, ConnectObject()});
  Append(wire, Command({"releaseStream", 2.0, nullptr, "abc"}));
  Append(wire, Command({"FCPublish", 3.0, nullptr, "abc"}));
  Append(wire, Command({"createStream", 4.0, nullptr}));
  // A metadata message and a media message during the phase are read and dropped.
  Append(wire, Message(4, kMsgDataAmf0, 1, 0, Amf0({"@setDataFrame", "onMetaData"})));
  Append(wire, Message(4, kMsgVideo, 1, 0, Bytes(10, 1)));
  // Sent on chunk stream 8 and message stream 1, unlike the earlier commands, to show that the
  // reply follows its request.
  Append(wire, Command({"publish", 5.0, nullptr, "abc", "live"}, 8, 1));
  Append(wire, Command({"getStreamLength", 6.0}));  // after the phase: not read
  std::vector<std::string> lines;
  std::mutex mu;
  SetLogSink([&](log::Level, std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  auto p = RunPhase(wire);
  // The sink holds references to lines and mu, so it has to be removed before they go out of
  // scope.
  SetLogSink({});
  ASSERT_TRUE(p->status) << p->status.error().message();
  // Four messages for connect, one for createStream and one for publish; releaseStream and
  // FCPublish add none.
  ASSERT_EQ(p->replies.size(), 6u);
  const auto& create = p->replies[4];
  // The values are the result name, the request's id 4, a null and the message stream id 1.
  EXPECT_EQ(create.values, (std::vector<Value>{"_result", 4.0, nullptr, 1.0}));
  const auto& publish = p->replies[5];
  EXPECT_EQ(publish.cs.CSID, 8u);
  EXPECT_EQ(publish.cs.StreamID, 1u);
  ASSERT_EQ(publish.values.size(), 4u);
  EXPECT_EQ(publish.values[0], Value("onStatus"));
  EXPECT_EQ(publish.values[1], Value(0.0));
  EXPECT_TRUE(publish.values[2].IsNull());
  EXPECT_EQ(Info(publish), (Object{{"level", "status"},
                                   {"code", "NetStream.Publish.Start"},
                                   {"description", "Start publising."}}));
  EXPECT_TRUE(p->server->done);
  EXPECT_TRUE(p->server->IsPublisher());
  EXPECT_EQ(p->server->PublishInfo.Name, "abc");
  EXPECT_EQ(p->server->PublishInfo.Type, "live");
  // Each command's id replaces the one before, so publish's 5 is what remains.
  EXPECT_EQ(p->server->transactionID, 5);
  auto info = p->server->GetInfo();
  EXPECT_EQ(info.app, "live");
  EXPECT_EQ(info.name, "abc");
  EXPECT_EQ(info.url, "rtmp://127.0.0.1:1935/live/abc");
  // Had getStreamLength been read, it would have logged an unsupported command; a single line
  // shows that the loop stopped at publish.
  EXPECT_EQ(lines, (std::vector<std::string>{"handle publish req done"}));
}

TEST(CommandPhase, PlayIsAnsweredWithEventsAndFourStatuses) {
  // No connect comes first: the command phase does not insist on an order. The fifth value is a
  // number here, not a publishing type.
  auto p = RunPhase(Command({"play", 3.0, nullptr, "abc", -2000.0}, 8, 1));
  ASSERT_TRUE(p->status) << p->status.error().message();
  // Two user control events, then the four statuses.
  ASSERT_EQ(p->replies.size(), 6u);
  EXPECT_EQ(p->replies[0].cs.TypeID, kMsgUserControl);
  EXPECT_EQ(p->replies[0].cs.Data[1], 4);  // Stream Is Recorded
  EXPECT_EQ(p->replies[1].cs.Data[1], 0);  // Stream Begin
  // The event's data starts after its two-byte type and names message stream 1.
  EXPECT_EQ(PayloadBE(p->replies[1].cs, 2), 1u);
  const char* codes[] = {"NetStream.Play.Reset", "NetStream.Play.Start", "NetStream.Data.Start",
                         "NetStream.Play.PublishNotify"};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(p->replies[2 + i].values.at(0), Value("onStatus"));
    EXPECT_EQ(Info(p->replies[2 + i]).at("code"), Value(codes[i]));
  }
  // One write per status: the events share the first, and the closing Flush has nothing left to
  // send.
  EXPECT_EQ(p->flushes, 4u);
  EXPECT_FALSE(p->server->IsPublisher());
  EXPECT_EQ(p->server->PublishInfo.Name, "abc");
  // A string at index 4 would have set Type; play's number leaves it empty.
  EXPECT_EQ(p->server->PublishInfo.Type, "");
}

TEST(CommandPhase, IgnoredAndBrokenCommands) {
  std::vector<std::string> lines;
  SetLogSink([&](log::Level, std::string_view l) { lines.emplace_back(l); });
  // The extra byte that precedes the AMF0 values in a type 17 command.
  Bytes amf3_cmd = {0x00};
  Append(amf3_cmd, Amf0({"createStream", 7.0, nullptr}));
  Bytes wire = Command({"getStreamLength", 2.0, nullptr, "abc"});
  Append(wire, Message(3, kMsgCommandAmf0, 0, 0, {}));        // empty payload
  Append(wire, Message(3, kMsgCommandAmf3, 0, 0, {}));        // empty type 17
  Append(wire, Command({1.0, "connect"}));                    // first value not a string
  Append(wire, Message(3, kMsgCommandAmf3, 0, 0, amf3_cmd));  // type 17: first byte skipped
  auto p = RunPhase(wire);
  SetLogSink({});
  EXPECT_TRUE(p->status.error() == net::kErrEof);
  // Of the five messages, just the type 17 createStream is answered, which also shows that the
  // ones before it did not end the phase.
  ASSERT_EQ(p->replies.size(), 1u);
  EXPECT_EQ(p->replies[0].values, (std::vector<Value>{"_result", 7.0, nullptr, 1.0}));
  // Messages without a command name are dropped silently; a readable but unknown name is logged.
  EXPECT_EQ(lines, (std::vector<std::string>{"no support command=getStreamLength"}));

  // A command cut off in the middle of a value ends the phase with the decoder's error.
  Bytes cut = Amf0({"connect", 1.0, ConnectObject()});
  // The object's end marker takes three of the five bytes, and the other two come off tcUrl, the
  // last property encoded. Its text is 26 bytes long, hence "expected 26 got 24" below.
  cut.resize(cut.size() - 5);
  auto q = RunPhase(Message(3, kMsgCommandAmf0, 0, 0, cut));
  ASSERT_FALSE(q->status);
  EXPECT_EQ(q->status.error().message(),
            "decode amf0: unable to decode object value: decode amf0: unable to decode string "
            "value: decode read bytes failed: expected 26 got 24");
  // Decoding fails before any handler is chosen, so there is no partial reply.
  EXPECT_EQ(q->flushes, 0u);
}

TEST(CommandPhase, DataWritesLoseTheSetDataFrame) {
  MemStream out({});
  Conn conn(&out, 4096);
  ConnServer server(&conn);
  Bytes meta = Amf0({"onMetaData", Value(Object{{"width", 160.0}})});
  // Puts the encoded "@setDataFrame" in front of the metadata, as a publisher sends it.
  Bytes framed = amf::SetFrameFrame();
  Append(framed, meta);
  ChunkStream cs;
  cs.TypeID = kMsgDataAmf0;
  cs.StreamID = 1;
  cs.Length = static_cast<uint32_t>(framed.size());
  cs.Data = Payload::FromBytes(framed);
  // Write leaves the message in the buffer, so nothing can be read back until Flush.
  ASSERT_TRUE(server.Write(cs));
  ASSERT_TRUE(server.Flush());
  auto back = ReadAll(out.Output());
  ASSERT_EQ(back.size(), 1u);
  // The message was built without a chunk stream id; Conn::Write puts data messages on 6.
  EXPECT_EQ(back[0].cs.CSID, 6u);
  // Comparing exactly Length bytes checks that the length shrank along with the payload.
  EXPECT_EQ(Bytes(back[0].cs.Data.data(), back[0].cs.Data.data() + back[0].cs.Length), meta);
}

}  // namespace
}  // namespace corvex::relay::media::rtmp
