// The DHT message codec: the wire forms the other stacks send, a cross-check against the js
// codec, and the refusal of what no honest peer sends.
#include "platform/libp2p/kaddht/message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/libp2p/multiaddr.h"
#include "platform/libp2p/peer_id.h"
#include "platform/testkit/testkit.h"

namespace corvex::libp2p::kaddht {
namespace {

using corvex::testkit::BytesToHex;
using corvex::testkit::HexToBytes;

// The parse result is dereferenced without a check, so the text must be a valid multiaddr. The
// result is the binary form that PeerEntry keeps.
std::vector<uint8_t> Addr(const char* text) { return Multiaddr::Parse(text)->bytes(); }
std::vector<uint8_t> Id(const char* text) { return PeerId::Parse(text)->bytes(); }

// Fields not passed here keep their defaults, and proto3 leaves those off the wire, so a test's
// expected bytes need to cover only what it sets.
Message Msg(MessageType type, std::vector<uint8_t> key = {},
            std::optional<Record> record = std::nullopt) {
  Message m;
  m.type = type;
  m.key = std::move(key);
  m.record = std::move(record);
  return m;
}

// In binary this ID takes 38 bytes, which is the length byte 26 (hex) in the expected encodings
// below.
const char kPeer[] = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

TEST(Message, WireFormsOfTheOtherStacks) {
  std::vector<uint8_t> digest(32, 0xab);
  // A sha2-256 multihash: code 12, length 20 (hex, 32 bytes), then the digest. That makes 34
  // bytes, hence the length 22 in the GET_PROVIDERS case.
  auto mh = HexToBytes("1220" + BytesToHex(digest));
  // Each row is checked in both directions, so its hex must be the exact output of Marshal and not
  // merely something Parse accepts. In "08041226", 08 04 is field 1 with varint 4 and 12 26 is
  // field 2 with 38 bytes. In the GET_VALUE row the record length 1d is 29: 3 bytes of key field,
  // 4 of value field, and 2 + 20 for the time.
  struct Case {
    const char* name;
    Message m;
    std::string hex;
  } cases[] = {
      {"FIND_NODE", Msg(MessageType::kFindNode, Id(kPeer)), "08041226" + BytesToHex(Id(kPeer))},
      {"GET_PROVIDERS", Msg(MessageType::kGetProviders, mh), "08031222" + BytesToHex(mh)},
      // PUT_VALUE is type 0: proto3 leaves the field out.
      {"PUT_VALUE", Msg(MessageType::kPutValue, {'k'}, Record{{'k'}, {'v'}, ""}),
       "12016b1a060a016b120176"},
      {"GET_VALUE response with a received time",
       Msg(MessageType::kGetValue, {'k'}, Record{{'k'}, {1, 2}, "2026-12-16T06:00:00Z"}),
       "0801"
       "12016b"
       "1a1d"
       "0a016b"
       "12020102"
       "2a14" +
           BytesToHex(std::vector<uint8_t>{'2', '0', '2', '6', '-', '1', '2', '-', '1', '6',
                                           'T', '0', '6', ':', '0', '0', ':', '0', '0', 'Z'})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BytesToHex(c.m.Marshal()), c.hex);
    auto back = Message::Parse(HexToBytes(c.hex));
    // A failed parse has to stop the test here, because the next line dereferences the result.
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.m);
  }
}

TEST(Message, ProviderRequestCarriesPeersWithAddresses) {
  Message m = Msg(MessageType::kAddProvider, HexToBytes("1220" + std::string(64, '1')));
  // Connection 0 is the default and so is not written, which is why the expected entry ends with
  // the address.
  m.provider_peers.push_back({Id(kPeer), {Addr("/ip4/127.0.0.1/tcp/4001")}, 0});
  // The entry length 32 (hex) is 50: 2 + 38 for the ID and 2 + 8 for the address. The address
  // bytes are 04 with 7f000001 for the IPv4 part, then 06 with 0fa1 for TCP port 4001.
  auto hex = BytesToHex(m.Marshal());
  // ... 4a <len> (0a <id len> <id> 12 <len> <multiaddr>)
  EXPECT_NE(hex.find("4a"
                     "32"
                     "0a26" +
                     BytesToHex(Id(kPeer)) + "1208047f000001060fa1"),
            std::string::npos)
      << hex;
}

TEST(Message, SkipsWhatItDoesNotKnowAndMergesRepeatedRecords) {
  // An unknown varint field 15, a record's old author (3) and signature (4) fields, and the
  // record sent in two parts: protobuf merges them.
  auto m =
      Message::Parse(HexToBytes("7801"
                                "1a05"
                                "0a016b1a00"
                                "1a05"
                                "120176"
                                "2200"));
  // Tag 78 is 15 << 3 with wire type 0. Each record part is 5 bytes long, one carrying only the
  // key and the other only the value, so a decoder that replaced the first part with the second
  // would lose the key.
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(m->record);
  EXPECT_EQ(m->record->key, std::vector<uint8_t>{'k'});
  EXPECT_EQ(m->record->value, std::vector<uint8_t>{'v'});
}

TEST(Message, RefusesWhatNoHonestPeerSends) {
  std::string many_peers, many_addrs =
                              "4a"
                              "00";
  // The loop runs to the limit inclusive, giving 1001 entries. Each is field 8 with length 0, so
  // even empty peers count.
  for (size_t i = 0; i <= kMaxPeersPerMessage; i++) many_peers += "4200";
  // One peer entry with kMaxAddrsPerMessage + 1 empty addresses: length 2 * 4001 = 8002.
  std::string addrs;
  // Inside a peer, 12 00 is an address of length 0; it costs two bytes and still counts towards
  // the limit.
  for (size_t i = 0; i <= kMaxAddrsPerMessage; i++) addrs += "1200";
  // The length 8002 as a uvarint: the low 7 bits are 66, written c2 with the continuation bit, and
  // the rest is 62, written 3e (62 * 128 + 66 = 8002).
  many_addrs =
      "42"
      "c23e" +
      addrs;
  // The negative type is the ten-byte varint of 64 one bits, which reads as -1 in an int32. In
  // "1205ab" the key claims 5 bytes and one follows. The nested cases, 42 02 08 01 and 1a 02 08
  // 01, show that wire types are checked inside peers and records too.
  struct Case {
    const char* name;
    std::string hex;
    const char* error;
  } cases[] = {
      {"type 6", "0806", "unknown message type 6"},
      {"negative type", "08ffffffffffffffffff01", "unknown message type -1"},
      {"key as a varint", "1001", "wrong wireType = 0 for field Key"},
      {"key cut short", "1205ab", "unexpected EOF"},
      {"peer id as a varint", "42020801", "wrong wireType = 0 for field Id"},
      {"record key as a varint", "1a020801", "wrong wireType = 0 for field Key"},
      {"field number 0", "0001", "illegal tag 0"},
      {"too many peers", many_peers, "more than 1000 peers"},
      {"too many addresses", many_addrs, "more than 4000 addresses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Message::Parse(HexToBytes(c.hex));
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Is(kErrBadMessage));
    // Only a part of the text is compared, so the message may carry a prefix or further detail
    // around it.
    EXPECT_NE(m.error().message().find(c.error), std::string::npos) << m.error().message();
  }
}

// Our encodings read by the js codec: the same fields, and its own encoding of them is ours.
TEST(Message, JsCodecReadsAndWritesTheSameBytes) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  auto mh = HexToBytes("1220" + std::string(64, 'c'));
  std::vector<Message> messages;
  messages.push_back(Msg(MessageType::kFindNode, Id(kPeer)));
  Message closer = Msg(MessageType::kFindNode, Id(kPeer));
  // The loop index doubles as the connection value, giving 0, 1 and 2; the provider below adds 3,
  // so the four named values are covered.
  for (int i = 0; i < 3; i++) {
    closer.closer_peers.push_back(
        {Id(kPeer), {Addr("/ip4/10.0.0.1/tcp/4001"), Addr("/ip6/::1/tcp/6666")}, i});
  }
  messages.push_back(closer);
  Message providers = Msg(MessageType::kGetProviders, mh);
  providers.provider_peers.push_back({Id(kPeer), {Addr("/dns4/example.org/tcp/1")}, 3});
  // A peer without addresses must come back as an empty list, not as a missing entry.
  providers.closer_peers.push_back({Id(kPeer), {}, 0});
  messages.push_back(providers);
  // A value of 300 bytes needs a two-byte length, both for the value itself and for the record
  // around it.
  messages.push_back(Msg(MessageType::kPutValue, {'/', 'p', 'k', '/', 1},
                         Record{{'/', 'p', 'k', '/', 1}, std::vector<uint8_t>(300, 7), "x"}));
  Message level = Msg(MessageType::kPing);
  level.cluster_level_raw = 3;
  messages.push_back(level);

  nlohmann::json in = nlohmann::json::array();
  // The order of this array ties the script's answers to the messages: out[i] is compared with
  // messages[i] below.
  for (const auto& m : messages) in.push_back(BytesToHex(m.Marshal()));
  auto r = corvex::testkit::RunNode("kad_dht_message_oracle.mjs", {}, in.dump());
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto out = nlohmann::json::parse(r.output);
  ASSERT_EQ(out.size(), messages.size());
  // Indexed by the numeric value of MessageType, so the order must follow the enum; the same holds
  // for conns and Connectedness.
  const char* names[] = {"PUT_VALUE",     "GET_VALUE", "ADD_PROVIDER",
                         "GET_PROVIDERS", "FIND_NODE", "PING"};
  const char* conns[] = {"NOT_CONNECTED", "CONNECTED", "CAN_CONNECT", "CANNOT_CONNECT"};
  for (size_t i = 0; i < messages.size(); i++) {
    SCOPED_TRACE("message " + std::to_string(i));
    const auto& m = messages[i];
    const auto& o = out[i];
    ASSERT_FALSE(o.contains("error")) << o.dump();
    // The script's own encoding must equal ours byte for byte, which also pins field order and the
    // omission of defaults.
    EXPECT_EQ(o["hex"], in[i]);
    const auto& f = o["fields"];
    EXPECT_EQ(f["type"], names[static_cast<int>(m.type)]);
    EXPECT_EQ(f["key"], BytesToHex(m.key));
    EXPECT_EQ(f["clusterLevel"], m.cluster_level_raw);
    if (m.record) {
      EXPECT_EQ(f["record"]["key"], BytesToHex(m.record->key));
      EXPECT_EQ(f["record"]["value"], BytesToHex(m.record->value));
      EXPECT_EQ(f["record"]["timeReceived"], m.record->time_received);
    } else {
      EXPECT_TRUE(f["record"].is_null());
    }
    // ASSERT returns only from this lambda, so a size mismatch ends the comparison of one peer
    // list before it indexes out of range, and the other list is still checked.
    auto same_peers = [&](const nlohmann::json& js, const std::vector<PeerEntry>& ours) {
      ASSERT_EQ(js.size(), ours.size());
      for (size_t j = 0; j < ours.size(); j++) {
        EXPECT_EQ(js[j]["id"], BytesToHex(ours[j].id));
        EXPECT_EQ(js[j]["connection"], conns[ours[j].connection]);
        ASSERT_EQ(js[j]["addrs"].size(), ours[j].addrs.size());
        for (size_t k = 0; k < ours[j].addrs.size(); k++) {
          EXPECT_EQ(js[j]["addrs"][k], BytesToHex(ours[j].addrs[k]));
        }
      }
    };
    same_peers(f["closer"], m.closer_peers);
    same_peers(f["providers"], m.provider_peers);
  }
}

}  // namespace
}  // namespace corvex::libp2p::kaddht
