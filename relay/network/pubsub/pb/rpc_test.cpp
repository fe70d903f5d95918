// The pubsub record codec: exact bytes of built records, exact error texts, what decoding
// keeps (unknown fields, groups, set-empty bytes) and random records through a round trip.
#include "relay/network/pubsub/pb/rpc.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <functional>
#include <random>

#include "platform/testkit/testkit.h"
#include "relay/network/pubsub/pb/rpc_test_util.h"

namespace corvex::relay::network::pubsub::pb {
namespace {

using corvex::testkit::BytesToHex;
using corvex::testkit::HexToBytes;

// Copies the characters as they are; HexToBytes is the one for hex digits.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// nullopt leaves a field unset and off the wire, while false or "" sets it and is written, as 08
// 00 or 12 00.
RPC::SubOpts Sub(std::optional<bool> subscribe, std::optional<std::string> topic) {
  RPC::SubOpts s;
  s.subscribe = subscribe;
  s.topicid = std::move(topic);
  return s;
}

// Checks Marshal, Size, MarshalTo and Unmarshal against one expected encoding. The hex must be in
// the form the encoder itself produces (fields in number order, shortest varints), because the
// last step expects it back unchanged. The ASSERT inside leaves this helper alone; the calling
// test carries on with its next case.
template <typename T>
void ExpectEncodes(const T& r, const std::string& hex) {
  EXPECT_EQ(BytesToHex(r.Marshal()), hex);
  // Two hex digits stand for one byte.
  EXPECT_EQ(r.Size(), hex.size() / 2);
  // MarshalTo writes the first Size() bytes of a larger buffer and nothing past them.
  Bytes buf(r.Size() + 3, 0xee);
  // The buffer is three bytes too long and filled with 0xee, so a write past the end, or an
  // encoding placed at the back of the buffer, shows up in the two checks that follow.
  EXPECT_EQ(r.MarshalTo(buf), r.Size());
  EXPECT_EQ(BytesToHex({buf.data(), r.Size()}), hex);
  EXPECT_EQ(BytesToHex({buf.data() + r.Size(), 3}), "eeeeee");
  // And the canonical bytes read back into a record that writes them again.
  T back;
  ASSERT_TRUE(back.Unmarshal(HexToBytes(hex))) << hex;
  EXPECT_EQ(BytesToHex(back.Marshal()), hex);
}

// The expected strings can be read by hand: a key byte is the field number times 8 plus the wire
// type. In 0a 05 08 01 12 01 61, 0a is field 1 with a length, 05 its length, 08 01 is subscribe =
// true, and 12 01 61 is the topic "a".
TEST(PubsubRpcCodec, BuiltRecordsEncodeToExactBytes) {
  struct Case {
    const char* name;
    std::function<RPC()> build;
    std::string hex;
  };
  // Wraps one message in an RPC. It is filled before it is pushed, as the list gives const access
  // from then on.
  auto with_message = [](std::function<void(Message&)> fill) {
    RPC r;
    auto m = std::make_shared<Message>();
    fill(*m);
    r.publish.push_back(std::move(m));
    return r;
  };
  // The emplace makes the control block present even if `fill` does nothing, which is what the 1a
  // 00 case relies on.
  auto with_control = [](std::function<void(ControlMessage&)> fill) {
    RPC r;
    r.control.emplace();
    fill(*r.control);
    return r;
  };
  const Case cases[] = {
      {"empty", [] { return RPC{}; }, ""},
      {"subscribe a",
       [] {
         RPC r;
         r.subscriptions.push_back(Sub(true, "a"));
         return r;
       },
       "0a050801120161"},
      {"subscribe false is written",
       [] {
         RPC r;
         r.subscriptions.push_back(Sub(false, std::nullopt));
         return r;
       },
       "0a020800"},
      {"unset subscribe, empty topic",
       [] {
         RPC r;
         r.subscriptions.push_back(Sub(std::nullopt, ""));
         return r;
       },
       "0a021200"},
      {"set empty data", [&] { return with_message([](Message& m) { m.data = Bytes{}; }); },
       "12021200"},
      {"unset data", [&] { return with_message([](Message&) {}); }, "1200"},
      {"every message field in number order",
       [&] {
         // The fields are set in reverse order on purpose: the output must follow the field
         // numbers, not the assignments. The body adds up to 3 + 3 + 10 + 4 + 2 + 3 + 3 = 28
         // bytes, the 1c after the first key; the empty second topic is the 22 00 in it.
         return with_message([](Message& m) {
           m.key = B("k");
           m.signature = B("s");
           m.topicIDs = {"t1", ""};
           m.seqno = HexToBytes("0000000000000001");
           m.data = B("d");
           m.from = B("f");
         });
       },
       "121c0a01661201641a0800000000000000012202743122002a017332016b"},
      {"present empty control", [&] { return with_control([](ControlMessage&) {}); }, "1a00"},
      {"graft direction -1 takes eleven bytes",
       [&] {
         // A negative direction is sign-extended to 64 bits, which takes a ten-byte varint. With
         // its key that makes 11 bytes (0b), and the graft's own key and length bring the control
         // block to 13 (0d).
         return with_control([](ControlMessage& c) { c.graft.push_back({.direction = -1}); });
       },
       "1a0d1a0b10ffffffffffffffffff01"},
      {"control lists in number order, backoff as uint64",
       [&] {
         // Again filled backwards, prune first and ihave last. The parts come out as ihave 11,
         // iwant 8, graft 7 and prune 26 bytes, together 52, the 34 after the first key.
         return with_control([](ControlMessage& c) {
           ControlPrune p;
           p.topicID = "p";
           // The signed record is set but empty, so the peer ends in 12 00 instead of leaving the
           // field out.
           p.peers.push_back({.peerID = HexToBytes("0102"), .signedPeerRecord = Bytes{}});
           // The largest uint64: nine ff bytes and a final 01.
           p.backoff = ~0ull;
           p.direction = DirectionDownstream;
           c.prune.push_back(p);
           c.graft.push_back({.topicID = "g", .direction = DirectionUpstream});
           c.iwant.push_back({.messageIDs = {"w"}, .topicID = "x"});
           c.ihave.push_back({.topicID = "h", .messageIDs = {"1", "2"}});
         });
       },
       "1a340a090a016812013112013212060a01771201781a050a0167100122180a017012060a0201021200"
       "18ffffffffffffffffff012002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectEncodes(c.build(), c.hex);
  }
}

// TopicDescriptor is not part of an RPC, so its encoding gets a test of its own, along with the
// text and JSON forms of its two enums.
TEST(PubsubRpcCodec, TopicDescriptorAndEnums) {
  TopicDescriptor t;
  t.name = "n";
  t.auth.emplace();
  t.auth->mode = AuthMode::KEY;
  // The second key is empty and still has to take its place in the list, as 12 00.
  t.auth->keys = {B("a"), Bytes{}};
  t.enc.emplace();
  t.enc->mode = static_cast<EncMode>(-2);  // any value travels, named or not
  ExpectEncodes(t,
                "0a016e12070801120161120"
                "01a0b08feffffffffffffffff01");

  TopicDescriptor back;
  ASSERT_TRUE(back.Unmarshal(t.Marshal()));
  EXPECT_EQ(static_cast<int32_t>(back.GetEnc()->GetMode()), -2);

  EXPECT_EQ(String(AuthMode::WOT), "WOT");
  EXPECT_EQ(String(EncMode::SHAREDKEY), "SHAREDKEY");
  // A value without a name prints as its number.
  EXPECT_EQ(String(static_cast<AuthMode>(3)), "3");
  struct JsonCase {
    const char* json;
    std::optional<int32_t> want;  // nullopt: an error naming the enum
  };
  // Names are accepted in quotes and numbers bare, including numbers without a name. "SHAREDKEY"
  // belongs to the other enum and must be refused here; the check after the loop shows that
  // EncMode accepts the same text.
  for (const JsonCase& c : {JsonCase{"\"KEY\"", 1}, JsonCase{"2", 2}, JsonCase{"-7", -7},
                            JsonCase{"\"SHAREDKEY\"", std::nullopt}, JsonCase{"x", std::nullopt},
                            JsonCase{"", std::nullopt}}) {
    SCOPED_TRACE(c.json);
    AuthMode m{};
    auto st = UnmarshalJSON(c.json, &m);
    if (c.want) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(static_cast<int32_t>(m), *c.want);
    } else {
      ASSERT_FALSE(st);
      // Looks for the enum's name alone, so the rest of the message may change without breaking
      // the test.
      EXPECT_NE(st.error().message().find("TopicDescriptor_AuthOpts_AuthMode"), std::string::npos);
    }
  }
  EncMode e{};
  ASSERT_TRUE(UnmarshalJSON("\"SHAREDKEY\"", &e));
  EXPECT_EQ(e, EncMode::SHAREDKEY);
}

// The texts are compared in full, so changing a spec or field name in the codec breaks this test.
TEST(PubsubRpcCodec, DecodeErrorsHaveTheFixedTexts) {
  struct Case {
    std::string hex;
    std::string error;
  };
  // Some inputs need arithmetic. 82 80 80 80 40 is 2^34 + 2: wire type 2 and field number 2^31,
  // which is -2147483648 as a 32-bit int. Ten ff bytes are a varint too long for 64 bits, whereas
  // nine are one that is merely cut short. The nested cases wrap the fault in outer records with
  // correct lengths, for example 1a 06 (control), 22 04 (prune), 12 02 (peer) around a zero tag.
  const Case cases[] = {
      {"02", "proto: RPC: illegal tag 0 (wire type 2)"},
      {"8280808040", "proto: RPC: illegal tag -2147483648 (wire type 2)"},
      {"0c", "proto: RPC: wiretype end group for non-group"},
      {"0801", "proto: wrong wireType = 0 for field Subscriptions"},
      {"1d00000000", "proto: wrong wireType = 5 for field Control"},
      {"26", "proto: illegal wireType 6"},
      {"27", "proto: illegal wireType 7"},
      {"2b0e2c", "proto: illegal wireType 6"},  // inside a skipped group
      {"ffffffffffffffffffff", "proto: integer overflow"},
      {"20ffffffffffffffffff80", "proto: integer overflow"},
      {"ffffffffffffffffff", "unexpected EOF"},
      {"0a", "unexpected EOF"},
      {"0a050801", "unexpected EOF"},
      {"0a020880", "unexpected EOF"},
      {"2102", "unexpected EOF"},      // a skipped fixed64 cut short
      {"2a05ab", "unexpected EOF"},    // a skipped length-delimited field cut short
      {"2b0807", "unexpected EOF"},    // a group never closed
      {"2b2b082c", "unexpected EOF"},  // nested: only the inner one closed
      {"0a80808080808080808001", "proto: negative length found during unmarshaling"},
      // 2^63-1 is not negative, but the end position it gives overflows.
      {"0affffffffffffffff7f", "proto: negative length found during unmarshaling"},
      {"2a80808080808080808001", "proto: negative length found during unmarshaling"},
      // Errors of nested records name the record and field they are in.
      {"0a020c00", "proto: SubOpts: wiretype end group for non-group"},
      {"0a021000", "proto: wrong wireType = 0 for field Topicid"},
      {"0a020a00", "proto: wrong wireType = 2 for field Subscribe"},
      {"12022000", "proto: wrong wireType = 0 for field TopicIDs"},
      {"12020800", "proto: wrong wireType = 0 for field From"},
      {"12023000", "proto: wrong wireType = 0 for field Key"},
      {"1a020800", "proto: wrong wireType = 0 for field Ihave"},
      {"1a0412020800", "proto: wrong wireType = 0 for field MessageIDs"},
      {"1a041a021200", "proto: wrong wireType = 2 for field Direction"},
      {"1a0422021a00", "proto: wrong wireType = 2 for field Backoff"},
      {"1a06220412021000", "proto: wrong wireType = 0 for field SignedPeerRecord"},
      {"1a0622041202"
       "0000",
       "proto: PeerInfo: illegal tag 0 (wire type 0)"},
      {"1a020400", "proto: ControlMessage: wiretype end group for non-group"},
      {"1a0422020c00", "proto: ControlPrune: wiretype end group for non-group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    // A fresh record per case, so nothing left by one failed decode reaches the next.
    RPC r;
    auto st = r.Unmarshal(HexToBytes(c.hex));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  RPC r;
  auto st = r.Unmarshal(HexToBytes("0a80808080808080808001"));
  // Matching texts are not enough here: the error must also be recognisable through Is, without
  // comparing strings.
  EXPECT_TRUE(st.error().Is(ErrInvalidLengthRpc));
  st = r.Unmarshal(HexToBytes("ffffffffffffffffffff"));
  EXPECT_TRUE(st.error().Is(ErrIntOverflowRpc));

  // These errors cannot be provoked through an RPC, which has no topic descriptor among its
  // fields. 12 opens `auth` and 1a opens `enc`; the faulty byte is inside.
  TopicDescriptor t;
  st = t.Unmarshal(HexToBytes("12020000"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "proto: AuthOpts: illegal tag 0 (wire type 0)");
  st = t.Unmarshal(HexToBytes("1a021000"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "proto: wrong wireType = 0 for field KeyHashes");
}

// Decoding that does not give back its input: unknown fields move behind the defined ones,
// repeated singular fields keep the last value, non-minimal varints become minimal.
TEST(PubsubRpcCodec, DecodeKeepsUnknownFieldsAndNormalises) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // The direction case reads 80 80 80 80 70, which is 7 * 2^32 with a low half of 0. The field is
  // still set, so it is written as 10 00, and both enclosing lengths shrink by four: 06 to 02 and
  // 08 to 04. In the group case, 2b and 2c open and close field 5, and what lies between is
  // carried along untouched.
  const Case cases[] = {
      {"unknown varint field 4 of RPC kept at the end", "20071a00", "1a002007"},
      {"unknown group kept whole", "2b08072c0a00", "0a002b08072c"},
      {"unknown field before a defined one in a message", "12063a01000a0100", "12060a01003a0100"},
      {"from twice keeps the second", "12060a01610a0162", "12030a0162"},
      {"control twice merges", "1a020a001a021200", "1a040a001200"},
      {"subscribe of any non-zero value is true", "0a020807", "0a020801"},
      {"direction takes the low 32 bits", "1a081a06108080808070", "1a041a021000"},
      {"ten-byte negative direction stays", "1a0d1a0b10ffffffffffffffffff01",
       "1a0d1a0b10ffffffffffffffffff01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in = HexToBytes(c.in);
    RPC r;
    auto st = r.Unmarshal(in);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(BytesToHex(r.Marshal()), c.out);
    // Size must describe the normalised output, which can be shorter than the input.
    EXPECT_EQ(r.Size(), std::string_view(c.out).size() / 2);
  }

  // A ControlGraft received as 0A 01 61, 48 05 (unknown), 10 02.
  ControlGraft g;
  ASSERT_TRUE(g.Unmarshal(HexToBytes("0a016148051002")));
  EXPECT_EQ(g.GetTopicID(), "a");
  EXPECT_EQ(g.GetDirection(), 2);
  // Three bytes of topic, two of direction and two of the unknown field: Size includes the kept
  // bytes.
  EXPECT_EQ(g.Size(), 7u);
  EXPECT_EQ(BytesToHex(g.Marshal()), "0a016110024805");

  // One record is decoded into three times in a row; each Unmarshal has to discard what the
  // previous one left.
  RPC r;
  ASSERT_TRUE(r.Unmarshal(HexToBytes("12060a01610a0162")));
  EXPECT_EQ(BytesToHex(r.publish[0]->GetFrom()), "62");
  ASSERT_TRUE(r.Unmarshal(HexToBytes("1a0d1a0b10ffffffffffffffffff01")));
  EXPECT_EQ(r.GetControl()->GetGraft()[0].GetDirection(), -1);
  // Unmarshal starts from an empty record; Reset drops kept unknown fields too.
  ASSERT_TRUE(r.Unmarshal(HexToBytes("2007")));
  // The decode before this one set a control block, so a null here shows that it was cleared. The
  // two kept bytes are the key 20 and the value 07.
  EXPECT_EQ(r.GetControl(), nullptr);
  EXPECT_EQ(r.XXX_unrecognized.size(), 2u);
  r.Reset();
  // Would be 2 if the unknown bytes had survived the reset.
  EXPECT_EQ(r.Size(), 0u);
}

// Skipping a group costs no stack, however deep it nests.
TEST(PubsubRpcCodec, DeeplyNestedUnknownGroupIsKept) {
  // Deep enough that a skipper recursing once per level would be likely to exhaust a normal thread
  // stack. The input is 400,000 group starts, as many ends, and one empty subscription.
  const size_t depth = 400000;
  Bytes in(depth, 0x2b);  // field 5, start group
  in.insert(in.end(), depth, 0x2c);
  // A defined field behind the group proves that decoding resumes at the right byte once the
  // outermost group closes.
  in.insert(in.end(), {0x0a, 0x00});
  RPC r;
  auto st = r.Unmarshal(in);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(r.subscriptions.size(), 1u);
  Bytes out = r.Marshal();
  // Has to be an ASSERT: the comparison below reads as many bytes from `out` as `in` supplies, and
  // would run past the end of a shorter output.
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(BytesToHex({out.data(), 2}), "0a00");
  // The subscription moves to the front and the group follows it unchanged, so `in` without its
  // last two bytes equals `out` without its first two.
  EXPECT_TRUE(std::equal(in.begin(), in.end() - 2, out.begin() + 2));
}

// The free getters take a pointer that may be null and answer with the zero value: 0, false, an
// empty string or list, a null record. Chains of getters therefore need no check at every step.
TEST(PubsubRpcCodec, GettersOnAbsentRecordsAndUnsetFields) {
  const ControlPrune* prune = nullptr;
  const RPC::SubOpts* sub = nullptr;
  const TopicDescriptor* topic = nullptr;
  const TopicDescriptor::AuthOpts* auth = nullptr;
  const RPC* rpc = nullptr;
  const Message* msg = nullptr;
  EXPECT_EQ(GetBackoff(prune), 0u);
  EXPECT_EQ(GetDirection(prune), 0);
  EXPECT_TRUE(GetPeers(prune).empty());
  EXPECT_FALSE(GetSubscribe(sub));
  EXPECT_EQ(GetTopicid(sub), "");
  EXPECT_EQ(GetControl(rpc), nullptr);
  EXPECT_TRUE(GetSubscriptions(rpc).empty());
  EXPECT_EQ(GetAuth(topic), nullptr);
  EXPECT_EQ(GetEnc(topic), nullptr);
  EXPECT_EQ(GetMode(auth), AuthMode::NONE);
  EXPECT_TRUE(GetTopicIDs(msg).empty());
  EXPECT_TRUE(GetData(msg).empty());

  // The same defaults must come from a record that exists but has nothing set.
  ControlPrune p;
  EXPECT_EQ(p.GetBackoff(), 0u);
  EXPECT_EQ(GetTopicID(&p), "");
  // Set-empty and unset bytes stay apart through a round trip.
  Message m;
  m.data = Bytes{};
  Message back;
  ASSERT_TRUE(back.Unmarshal(m.Marshal()));
  EXPECT_TRUE(back.data.has_value());
  // The counterpart of the check above: decoding must not turn an absent field into an empty one.
  EXPECT_FALSE(back.from.has_value());
}

// Set fields are shown even at false, and unset ones such as the prune's peers are left out.
// Quotes are escaped, and bytes that cannot be printed appear as three octal digits, so ff becomes
// \377 while 41 is the letter A.
TEST(PubsubRpcCodec, StringShowsSetFields) {
  RPC r;
  r.subscriptions.push_back(Sub(false, "a\"b"));
  r.control.emplace();
  r.control->prune.push_back({.topicID = "t", .backoff = 60, .direction = 2});
  EXPECT_EQ(r.String(),
            "subscriptions:<subscribe:false topicid:\"a\\\"b\"> "
            "control:<prune:<topicID:\"t\" backoff:60 direction:2>>");
  Message m;
  m.data = HexToBytes("00ff41");
  EXPECT_EQ(m.String(), "data:\"\\000\\377A\"");
}

// Random records, with presence, set-empty bytes and unknown fields at every level: the
// encoding decodes into a record that encodes the same bytes, and Size counts them.
TEST(PubsubRpcCodec, RandomRecordsRoundTrip) {
  // A fixed seed gives the same records on each run, so the number in the trace is enough to find
  // a failing one again.
  RandomRecords gen(20261216);
  for (int i = 0; i < 2000; i++) {
    SCOPED_TRACE("record " + std::to_string(i));
    RPC r = gen.Rpc();
    Bytes enc = r.Marshal();
    ASSERT_EQ(enc.size(), r.Size());
    RPC back;
    auto st = back.Unmarshal(enc);
    ASSERT_TRUE(st) << st.error().message();
    // Compares encodings instead of the records themselves. The String check below looks at the
    // same pair field by field, in a form that is easier to read when it fails.
    ASSERT_EQ(BytesToHex(back.Marshal()), BytesToHex(enc));
    ASSERT_EQ(back.String(), r.String());
  }
}

}  // namespace
}  // namespace corvex::relay::network::pubsub::pb

namespace corvex::relay::network::pubsub::pb {
namespace {

// Heap bytes in use, as the allocator counts them.
size_t HeapInUse() { return mallinfo2().uordblks; }

// What decoding costs in memory: the estimate made before decoding is at least what the
// decoded RPC really takes on the heap, an honest RPC costs a small multiple of its bytes,
// and one of empty records costs a hundred times its bytes and is counted only up to the
// limit.
TEST(RpcDecodedCost, EstimatesWhatDecodingTakesAndStopsAtTheLimit) {
  constexpr size_t kLimit = 8 << 20;
  // A typical message for the cases below: 38 bytes of sender, 8 of sequence number, one short
  // topic, and as much data as asked for.
  auto message = [](size_t data) {
    auto m = std::make_shared<Message>();
    m->from = Bytes(38, 0x12);
    m->seqno = Bytes(8, 1);
    m->topicIDs = {"/chat/x"};
    m->data = Bytes(data, 'd');
    return m;
  };
  // `most_per_byte` guards against an estimate that is far too high for honest traffic, and the
  // heap measurement against one that is too low. Refused cases are checked against the limit
  // alone.
  struct Case {
    const char* name;
    std::function<Bytes()> body;
    double most_per_byte;  // the estimate over the body's length, at most
    bool refused;          // above the limit
  } cases[] = {
      {"one live slice",
       [&] {
         RPC r;
         r.publish.push_back(message(921600));
         return r.Marshal();
       },
       1.01, false},
      {"a megabyte of small chat messages",
       [&] {
         // Stopping 200 bytes short keeps the body below 1 MiB: a message with 60 bytes of data
         // adds 2 + 40 + 62 + 10 + 9 = 123.
         RPC r;
         while (r.Size() < (1 << 20) - 200) r.publish.push_back(message(60));
         return r.Marshal();
       },
       6, false},
      {"an IHAVE of 5,000 message IDs",
       [] {
         RPC r;
         r.control.emplace().ihave.emplace_back().topicID = "/chat/x";
         // An ID takes 48 bytes on the wire and is estimated at 126 where a string object is 32
         // bytes, about 2.6 a byte and under the bound of 3.
         for (int i = 0; i < 5000; i++)
           r.control->ihave[0].messageIDs.push_back(std::string(46, 'i'));
         return r.Marshal();
       },
       3, false},
      {"a hello of ten topics",
       [] {
         RPC r;
         for (int i = 0; i < 10; i++)
           r.subscriptions.push_back(Sub(true, "/chat/" + std::to_string(i)));
         return r.Marshal();
       },
       60, false},
      {"16 KiB of empty messages (12 00)",
       [] {
         // The same two-byte records as in the next case, but few enough to stay below the limit,
         // so their estimate is compared with the real heap use.
         Bytes b;
         for (int i = 0; i < 8192; i++) b.insert(b.end(), {0x12, 0x00});
         return b;
       },
       1000, false},
      {"a megabyte of empty messages (12 00)",
       [] {
         Bytes b;
         // 2^19 records of two bytes make exactly 1 MiB.
         for (int i = 0; i < (1 << 19); i++) b.insert(b.end(), {0x12, 0x00});
         return b;
       },
       1000, true},
      {"a megabyte of empty subscriptions (0a 00)",
       [] {
         Bytes b;
         for (int i = 0; i < (1 << 19); i++) b.insert(b.end(), {0x0a, 0x00});
         return b;
       },
       1000, true},
      {"a megabyte of empty IHAVEs in one control part",
       [] {
         Bytes inner;
         // Four records fewer than 2^19 leave 8 bytes spare, of which the key and the three-byte
         // length use 4, so the whole body stays just under 1 MiB.
         for (int i = 0; i < (1 << 19) - 4; i++) inner.insert(inner.end(), {0x0a, 0x00});
         Bytes b = {0x1a};
         auto len = inner.size();
         // Writes the length as a varint, seven bits at a time from the low end, with the top bit
         // marking that more follow. The length 1,048,568 becomes f8 ff 3f.
         while (len >= 0x80) {
           b.push_back(static_cast<uint8_t>(len | 0x80));
           len >>= 7;
         }
         b.push_back(static_cast<uint8_t>(len));
         b.insert(b.end(), inner.begin(), inner.end());
         return b;
       },
       1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = c.body();
    size_t cost = RPCDecodedCost(body, kLimit);
    double per_byte = static_cast<double>(cost) / static_cast<double>(body.size());
    std::printf("%s: %zu bytes, about %zu decoded (%.1f a byte)\n", c.name, body.size(), cost,
                per_byte);
    EXPECT_EQ(cost > kLimit, c.refused);
    if (c.refused) {
      // Holds because these bodies consist of tiny records, each adding little after the limit is
      // reached. A single large field could overshoot by its own length.
      EXPECT_LT(cost, kLimit + (64 << 10)) << "counting stops at the limit";
      // Refused bodies are not decoded; avoiding that expense is the point of the estimate.
      continue;
    }
    EXPECT_LE(per_byte, c.most_per_byte);
    // Read after the body has been built, so that the difference covers the decoded RPC and not
    // its input.
    size_t before = HeapInUse();
    // On the heap, so that the record itself is measured too; the estimate includes it as its
    // starting sizeof(RPC).
    auto rpc = std::make_unique<RPC>();
    ASSERT_TRUE(rpc->Unmarshal(body));
    // `rpc` is still alive here, so what it holds is counted, while temporary memory already freed
    // during the decode is not.
    size_t taken = HeapInUse() - before;
    EXPECT_GE(cost, taken) << "the estimate under-counts: the decoded RPC took " << taken;
  }
}

}  // namespace
}  // namespace corvex::relay::network::pubsub::pb
