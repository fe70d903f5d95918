// The trace record codec: exact bytes of built records, exact error texts, the merging
// decode, unknown-field keeping, getters, enum names and random records through a round trip.
#include "relay/network/pubsub/pb/trace.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/testkit/testkit.h"
#include "relay/network/pubsub/pb/trace_test_util.h"

namespace corvex::relay::network::pubsub::pb {
namespace {

using corvex::testkit::BytesToHex;
using corvex::testkit::HexToBytes;
using TE = TraceEvent;

Bytes TraceBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Checks one record against its expected hex in four ways: Marshal, Size, MarshalTo into a larger
// buffer, and a decode that is encoded again. The decoded record is compared by its bytes, not
// field by field, so a test that cares which field a value landed in has to check that itself. The
// hex is compared as text and must be written as BytesToHex prints it. A failed ASSERT here leaves
// only this helper; the caller's loop goes on.
template <typename T>
void ExpectTraceEncodes(const T& r, const std::string& hex) {
  EXPECT_EQ(BytesToHex(r.Marshal()), hex);
  // Two hex digits stand for one byte.
  EXPECT_EQ(r.Size(), hex.size() / 2);
  // MarshalTo writes the first Size() bytes of a larger buffer and nothing past them.
  Bytes buf(r.Size() + 3, 0xee);
  EXPECT_EQ(r.MarshalTo(buf), r.Size());
  EXPECT_EQ(BytesToHex({buf.data(), r.Size()}), hex);
  EXPECT_EQ(BytesToHex({buf.data() + r.Size(), 3}), "eeeeee");
  // Starts from a fresh record because Unmarshal merges into what is already there.
  T back;
  ASSERT_TRUE(back.Unmarshal(HexToBytes(hex))) << hex;
  EXPECT_EQ(BytesToHex(back.Marshal()), hex);
}

// A key is the field number times eight plus the wire type: timestamp is field 3 as a varint, so 3
// * 8 + 0 = 0x18. A negative value is written as 64 bits, seven per byte, which takes nine ff
// bytes and a final 01.
TEST(PubsubTraceCodec, BuiltRecordsEncodeToExactBytes) {
  struct Case {
    const char* name;
    std::function<TE()> build;
    std::string hex;
  };
  // Declared before the cases because one builder holds it by reference and reads it only when the
  // loop calls that builder.
  const std::string a128(128, 'a');
  const Case cases[] = {
      {"nothing set", [] { return TE{}; }, ""},
      {"type 0", [] { return TE{.type = TE::Type::PUBLISH_MESSAGE}; }, "0800"},
      {"timestamp -1, not zigzag", [] { return TE{.timestamp = -1}; }, "18ffffffffffffffffff01"},
      {"type -1 sign-extended", [] { return TE{.type = static_cast<TE::Type>(-1)}; },
       "08ffffffffffffffffff01"},
      {"empty prune has the two-byte key",
       [] {
         // emplace makes the record present with nothing set, so a key and a zero length still go
         // out. Prune is field 16, and 16 * 8 + 2 = 130 no longer fits in seven bits: it is
         // written as 82 01.
         TE e;
         e.prune.emplace();
         return e;
       },
       "820100"},
      {"join abc",
       [] {
         // Field 13 with wire type 2 gives 13 * 8 + 2 = 0x6a. The 05 after it counts the inner
         // key, the inner length and the three letters.
         TE e;
         e.join = TE::Join{.topic = "abc"};
         return e;
       },
       "6a050a03616263"},
      {"leave abc is field 2",
       [] {
         TE e;
         e.leave = TE::Leave{.topic = "abc"};
         return e;
       },
       "7205"
       "1203616263"},
      {"set empty peerID", [] { return TE{.peerID = Bytes{}}; }, "1200"},
      {"fields in number order",
       [&] {
         // The fields are set in the reverse of their number order, so the expected bytes hold
         // only if Marshal orders by number and not by assignment.
         TE e;
         e.graft = TE::Graft{.peerID = TraceBytes("p"), .topic = "t"};
         e.addPeer = TE::AddPeer{.peerID = TraceBytes("q"), .proto = "/x"};
         e.timestamp = 1;
         e.peerID = TraceBytes("me");
         e.type = TE::Type::GRAFT;
         return e;
       },
       "080b"
       "12026d65"
       "1801"
       "4207"
       "0a0171"
       "12022f78"
       "7a06"
       "0a0170"
       "120174"},
      {"128-byte topic has a two-byte length",
       [&] {
         // The inner record is one key byte, two length bytes (80 01) and 128 letters, 131 in all,
         // so the outer length also needs two bytes: 83 01.
         TE e;
         e.join = TE::Join{.topic = a128};
         return e;
       },
       "6a83010a8001" + BytesToHex(TraceBytes(a128))},
      {"rpc summary",
       [] {
         // The lengths nest: control holds 10 + 2 + 8 = 20 bytes (14), meta 8 + 4 + 22 = 34 (22),
         // and sendRPC 3 + 2 + 34 = 39 (27). A wrong size at one level shifts the lengths of the
         // levels around it.
         TE e;
         TE::RPCMeta m;
         m.messages.push_back({.messageID = TraceBytes("m"), .topics = {"t"}});
         m.subscription.push_back({.subscribe = false});
         m.control.emplace();
         m.control->ihave.push_back({.topic = "h", .messageIDs = {TraceBytes("1"), Bytes{}}});
         // An element of a list counts as present even when empty. Of the two neighbouring 1200 in
         // the expected bytes, the first is the empty message ID inside ihave and the second is
         // this iwant.
         m.control->iwant.push_back({});
         m.control->prune.push_back({.topic = "p", .peers = {TraceBytes("x")}});
         e.sendRPC = TE::SendRPC{.sendTo = TraceBytes("s"), .meta = m};
         return e;
       },
       "5a27"
       "0a0173"
       "1222"
       "0a06"
       "0a016d"
       "120174"
       "1202"
       "0800"
       "1a14"
       "0a08"
       "0a0168"
       "120131"
       "1200"
       "1200"
       "2206"
       "0a0170"
       "120178"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectTraceEncodes(c.build(), c.hex);
  }

  // The nested records on their own.
  ExpectTraceEncodes(TE::Join{.topic = "abc"}, "0a03616263");
  ExpectTraceEncodes(TE::Leave{.topic = "abc"}, "1203616263");
  ExpectTraceEncodes(TE::SubMeta{.subscribe = false}, "0800");
  // A set but empty ID and one empty topic each cost a key and a zero length; the same record with
  // nothing set, below, writes no bytes at all.
  ExpectTraceEncodes(TE::PublishMessage{.messageID = Bytes{}, .topics = {""}}, "0a001200");
  ExpectTraceEncodes(TE::PublishMessage{}, "");

  TraceEventBatch two;
  two.batch.push_back({.type = TE::Type::JOIN});
  two.batch.push_back({.timestamp = 1});
  ExpectTraceEncodes(two,
                "0a020809"
                "0a021801");
}

TEST(PubsubTraceCodec, DecodeKeepsWhatItReads) {
  TE e;
  // Empty input is a valid record. The getter then answers PUBLISH_MESSAGE, the kind with value 0,
  // so only has_value tells an unset type from a set 0.
  ASSERT_TRUE(e.Unmarshal({}));
  EXPECT_FALSE(e.type.has_value());
  EXPECT_EQ(e.GetType(), TE::Type::PUBLISH_MESSAGE);
  EXPECT_EQ(e.Size(), 0u);

  // Any 32-bit type is kept, named or not.
  for (const char* hex : {"080d", "08ffffffffffffffffff01"}) {
    SCOPED_TRACE(hex);
    TE t;
    ASSERT_TRUE(t.Unmarshal(HexToBytes(hex)));
    EXPECT_EQ(BytesToHex(t.Marshal()), hex);
  }
  // 13 is one past PRUNE, the last named kind, so its text is the bare number.
  TE t13;
  ASSERT_TRUE(t13.Unmarshal(HexToBytes("080d")));
  EXPECT_EQ(static_cast<int32_t>(t13.GetType()), 13);
  EXPECT_EQ(String(t13.GetType()), "13");

  // A zero-length peerID is present and empty, and is written again.
  TE p;
  ASSERT_TRUE(p.Unmarshal(HexToBytes("1200")));
  ASSERT_TRUE(p.peerID.has_value());
  EXPECT_TRUE(p.peerID->empty());
  EXPECT_EQ(BytesToHex(p.Marshal()), "1200");

  // Leave's topic under number 1 is unknown to Leave: kept and written after field 2.
  TE::Leave leave;
  ASSERT_TRUE(
      leave.Unmarshal(HexToBytes("0a03616263"
                                 "120178")));
  EXPECT_EQ(leave.topic, std::optional<std::string>("x"));
  EXPECT_EQ(BytesToHex(leave.XXX_unrecognized), "0a03616263");
  EXPECT_EQ(BytesToHex(leave.Marshal()),
            "120178"
            "0a03616263");

  // An unknown field before a known one goes out after it; groups, fixed widths and
  // ten-byte varints are skipped whole.
  TE u;
  // a301 opens group 20 and a401 closes it. Between them stand a varint field (0805) and an empty
  // inner group (0b0c), so the skip has to follow nested groups and not stop at the first end
  // mark. a80105, a901 and ad01 are field 21 as a varint, eight fixed bytes and four fixed bytes.
  ASSERT_TRUE(
      u.Unmarshal(HexToBytes("a80105"
                             "a30108050b0ca401"
                             "a9010102030405060708"
                             "0803"
                             "ad01ffffffff"
                             "18ffffffffffffffffff01")));
  EXPECT_EQ(u.GetType(), TE::Type::DELIVER_MESSAGE);
  EXPECT_EQ(u.GetTimestamp(), -1);
  EXPECT_EQ(BytesToHex(u.Marshal()),
            "0803"
            "18ffffffffffffffffff01"
            "a80105"
            "a30108050b0ca401"
            "a9010102030405060708"
            "ad01ffffffff");
}

TEST(PubsubTraceCodec, DecodeMergesIntoTheRecord) {
  // Two publishMessage fields make one record: the later ID wins, the topics add up.
  TE e;
  ASSERT_TRUE(
      e.Unmarshal(HexToBytes("2206"
                             "0a0161"
                             "120178"
                             "2206"
                             "0a0162"
                             "120179")));
  ASSERT_NE(e.GetPublishMessage(), nullptr);
  EXPECT_EQ(e.publishMessage->messageID, TraceBytes("b"));
  EXPECT_EQ(e.publishMessage->topics, (std::vector<std::string>{"x", "y"}));

  // Unmarshal does not clear: a second decode adds to the first, varints take the last.
  TE m;
  ASSERT_TRUE(
      m.Unmarshal(HexToBytes("0803"
                             "1201aa"
                             "5203"
                             "0a0171")));
  // The second input has a recvRPC with only a meta in it. The receivedFrom of the first input
  // must survive, which shows that a nested record is merged and not replaced.
  ASSERT_TRUE(
      m.Unmarshal(HexToBytes("0805"
                             "1801"
                             "5206"
                             "12040a020a00")));
  EXPECT_EQ(m.GetType(), TE::Type::REMOVE_PEER);
  EXPECT_EQ(BytesToHex(m.GetPeerID()), "aa");
  EXPECT_EQ(m.GetTimestamp(), 1);
  ASSERT_NE(m.GetRecvRPC(), nullptr);
  EXPECT_EQ(m.recvRPC->receivedFrom, TraceBytes("q"));
  ASSERT_EQ(GetMessages(GetMeta(m.GetRecvRPC())).size(), 1u);
  EXPECT_TRUE(m.recvRPC->meta->messages[0].messageID->empty());

  // Merge of a record gives the same as decoding its bytes on top.
  TE a;
  a.publishMessage = TE::PublishMessage{.messageID = TraceBytes("1"), .topics = {"t"}};
  a.XXX_unrecognized = HexToBytes("a80101");
  TE b;
  b.type = TE::Type::JOIN;
  b.publishMessage = TE::PublishMessage{.topics = {"u"}};
  b.XXX_unrecognized = HexToBytes("a80102");
  // The messageID of b is unset and leaves "1" in place, while its type, topic and unknown bytes
  // are added. The merged publishMessage is three fields of three bytes, hence the length 09.
  a.Merge(b);
  EXPECT_EQ(BytesToHex(a.Marshal()),
            "0809"
            "2209"
            "0a0131"
            "120174"
            "120175"
            "a80101"
            "a80102");
  // a still held unknown bytes, which Size counts, so zero means that Reset drops them too.
  a.Reset();
  EXPECT_EQ(a.Size(), 0u);

  // List elements are appended, not merged: the second decode adds a second event and leaves the
  // first as it was.
  TraceEventBatch batch;
  ASSERT_TRUE(batch.Unmarshal(HexToBytes("0a020801")));
  ASSERT_TRUE(batch.Unmarshal(HexToBytes("0a020802")));
  ASSERT_EQ(batch.GetBatch().size(), 2u);
  EXPECT_EQ(batch.batch[1].GetType(), TE::Type::DUPLICATE_MESSAGE);
}

TEST(PubsubTraceCodec, DecodeErrorsHaveTheFixedTexts) {
  struct Case {
    std::string hex;
    std::string error;
  };
  // 0c is field 1 with wire type 4, an end mark with no group open. Ten ff bytes never finish a
  // varint, hence the overflow. Of the two negative lengths, the first sets bit 63 and is negative
  // as a signed number; the second is 2^63 - 1, positive in itself, and still has to give the same
  // text.
  const Case cases[] = {
      {"00", "proto: TraceEvent: illegal tag 0 (wire type 0)"},
      {"0c", "proto: TraceEvent: wiretype end group for non-group"},
      {"0a00", "proto: wrong wireType = 2 for field Type"},
      {"1a00", "proto: wrong wireType = 2 for field Timestamp"},
      {"1000", "proto: wrong wireType = 0 for field PeerID"},
      {"800100", "proto: wrong wireType = 0 for field Prune"},
      {"a601", "proto: illegal wireType 6"},
      {"a301a701", "proto: illegal wireType 7"},  // inside a skipped group
      {"a10101020304", "unexpected EOF"},         // a skipped fixed64 cut short
      {"a301", "unexpected EOF"},                 // a group never closed
      {"1203aa", "unexpected EOF"},
      {"18ffffffffffffffffffff", "proto: integer overflow"},
      {"1280808080808080808001", "proto: negative length found during unmarshaling"},
      {"12ffffffffffffffff7f", "proto: negative length found during unmarshaling"},
      // Nested errors name the nested record alone.
      {"22010c", "proto: PublishMessage: wiretype end group for non-group"},
      {"720100", "proto: Leave: illegal tag 0 (wire type 0)"},
      {"72021000", "proto: wrong wireType = 0 for field Topic"},
      {"820101"
       "0c",
       "proto: Prune: wiretype end group for non-group"},
      {"520412020c00", "proto: RPCMeta: wiretype end group for non-group"},
      {"5206"
       "12041202"
       "0a00",
       "proto: wrong wireType = 2 for field Subscribe"},
      {"5a08"
       "12061a04"
       "0a021000",
       "proto: wrong wireType = 0 for field MessageIDs"},
      {"620812061a042202"
       "0c00",
       "proto: ControlPruneMeta: wiretype end group for non-group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    // A fresh record for each case, since a failed decode leaves behind what it had read.
    TE r;
    auto st = r.Unmarshal(HexToBytes(c.hex));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }

  // What was decoded before the error stays, the failing list element included.
  TE r;
  // 2a01 announces a one-byte rejectMessage whose only byte is a bad tag. The record is present
  // afterwards although its body failed, so callers must not take a filled field as a sign of
  // success.
  ASSERT_FALSE(
      r.Unmarshal(HexToBytes("0803"
                             "2a01"
                             "0c")));
  EXPECT_EQ(r.GetType(), TE::Type::DELIVER_MESSAGE);
  EXPECT_NE(r.GetRejectMessage(), nullptr);
  TraceEventBatch b;
  auto st =
      b.Unmarshal(HexToBytes("0a020801"
                             "0a010c"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "proto: TraceEvent: wiretype end group for non-group");
  EXPECT_EQ(b.batch.size(), 2u);
  // The text names the record, yet the error can still be matched against the shared wire error.
  EXPECT_TRUE(st.error().Is(protowire::kErrEndGroupNonGroup));
}

TEST(PubsubTraceCodec, GettersEnumsAndPlaces) {
  // The free getters take a null record and answer with the default, so they can be chained, as in
  // GetMessages(GetMeta(...)), without a check at each step.
  const TE* none = nullptr;
  EXPECT_EQ(GetType(none), TE::Type::PUBLISH_MESSAGE);
  EXPECT_EQ(GetTimestamp(none), 0);
  EXPECT_TRUE(GetPeerID(none).empty());
  EXPECT_EQ(GetPrune(none), nullptr);
  // A bare nullptr has no record type; the cast says which record's getter is meant.
  EXPECT_TRUE(GetTopics(static_cast<const TE::PublishMessage*>(nullptr)).empty());
  EXPECT_EQ(GetControl(static_cast<const TE::RPCMeta*>(nullptr)), nullptr);
  EXPECT_FALSE(GetSubscribe(static_cast<const TE::SubMeta*>(nullptr)));
  EXPECT_TRUE(GetBatch(static_cast<const TraceEventBatch*>(nullptr)).empty());

  EXPECT_EQ(String(TE::Type::DELIVER_MESSAGE), "DELIVER_MESSAGE");
  EXPECT_EQ(String(TE::Type::PRUNE), "PRUNE");
  EXPECT_EQ(String(static_cast<TE::Type>(-1)), "-1");
  TE::Type t{};
  ASSERT_TRUE(UnmarshalJSON("\"PRUNE\"", &t));
  EXPECT_EQ(t, TE::Type::PRUNE);
  // A number is accepted even when no kind has that value, while an unknown name is refused below
  // with the enum's name in the error.
  ASSERT_TRUE(UnmarshalJSON("13", &t));
  EXPECT_EQ(static_cast<int32_t>(t), 13);
  auto bad = UnmarshalJSON("\"NOPE\"", &t);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("TraceEvent_Type"), std::string::npos);
  TE e{.type = Enum(TE::Type::JOIN)};
  EXPECT_EQ(e.GetType(), TE::Type::JOIN);

  EXPECT_EQ(TE::kFullName, "pubsub.pb.TraceEvent");
  EXPECT_EQ(TE::ControlPruneMeta::kFullName, "pubsub.pb.TraceEvent.ControlPruneMeta");
  // -1 marks a record that is not nested in another; the others give their index inside
  // TraceEvent, and the batch is top-level message 1.
  EXPECT_EQ(TE::Descriptor().nested, -1);
  EXPECT_EQ(TE::RPCMeta::Descriptor().nested, 13);
  EXPECT_EQ(TE::ControlPruneMeta::Descriptor().nested, 20);
  EXPECT_EQ(TraceEventBatch::Descriptor().message, 1);
  EXPECT_EQ(TraceEventBatch::Descriptor().file, "trace.proto");

  // Unset fields such as peerID leave no trace in the text, and the newline in the topic is
  // escaped, which keeps the form on one line.
  TE s;
  s.type = TE::Type::REJECT_MESSAGE;
  s.timestamp = -5;
  s.rejectMessage = TE::RejectMessage{.reason = std::string(RejectValidationFailed)};
  s.leave = TE::Leave{.topic = "t\n"};
  EXPECT_EQ(s.String(),
            "type:REJECT_MESSAGE timestamp:-5 rejectMessage:<reason:\"validation failed\"> "
            "leave:<topic:\"t\\n\">");
}

TEST(PubsubTraceCodec, RandomRecordsRoundTrip) {
  // The fixed seed makes a failing batch number repeatable. Types outside the named kinds are
  // wanted here because the decoder must keep them.
  RandomTraces gen(3, {}, {.any_type = true});
  for (int i = 0; i < 400; i++) {
    SCOPED_TRACE("batch " + std::to_string(i));
    TraceEventBatch b = gen.Batch();
    Bytes once = b.Marshal();
    ASSERT_EQ(once.size(), b.Size());
    TraceEventBatch back;
    auto st = back.Unmarshal(once);
    ASSERT_TRUE(st) << st.error().message();
    // Unknown fields are part of the random records, so equal bytes also mean that they were kept
    // and put back in the same place.
    ASSERT_EQ(BytesToHex(back.Marshal()), BytesToHex(once));
  }
}

}  // namespace
}  // namespace corvex::relay::network::pubsub::pb
