// BlockHeader: the layout by height (read back by an independent RLP decoder), decoding
// of item counts that do not fit the height, the hash cache, the sign bytes, the checks
// and the text and JSON forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chain/core/block.h"
#include "chain/core/block_test_util.h"
#include "chain/core/json.h"
#include "chain/crypto/keys/keccak.h"
#include "platform/testkit/testkit.h"

namespace corvex::core {
namespace {

using namespace blocktest;
using nlohmann::json;

std::string MinimalHex(uint64_t v) {
  std::string s;
  while (v != 0) {
    s.insert(0, fmt::format("{:02x}", static_cast<unsigned>(v & 0xff)));
    v >>= 8;
  }
  return s;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// What @ethereumjs/rlp must read from FullHeader(height, aggregates), written out here
// from the field values, not from our encoder.
json ExpectedItems(uint64_t height, bool aggregates,
                   const RecordForks& forks = ChainNodeRecordForks) {
  const auto held = FullHeader(height, aggregates);
  const BlockHeader& h = *held;
  json vote = json::array({Hex(HashOf(0x20)), "07", "09", Hex(AddressOf(0x21)), Repeat("22", 65)});
  json items = json::array({
      Hex(std::vector<uint8_t>(h.ChainID.begin(), h.ChainID.end())),
      "1234",
      MinimalHex(height),
      Hex(HashOf(0x10)),
      json::array({json::array({vote}), Hex(HashOf(0x20))}),
      Hex(HashOf(0x50)),
      Hex(HashOf(0x60)),
      Hex(h.Bloom),
      Hex(HashOf(0x70)),
      "6553f100",
      Hex(AddressOf(0x80)),
      Repeat("90", 65),
  });
  json sentrix = json::array(), ostrel = json::array();
  if (aggregates) {
    auto s = SentrixAggregate();
    sentrix = json::array(
        {Hex(s->Block), Hex(s->Sxcp), json::array({"01", "", "02"}), Hex(s->Signature->ToBytes())});
    auto o = OstrelAggregate();
    ostrel = json::array({Hex(o->Block), json::array({"03"}), json::array({Hex(AddressOf(0x42))}),
                          Hex(o->Signature->ToBytes())});
  }
  if (height >= forks.headerSentrixVotes) items.push_back(sentrix);
  if (height >= forks.headerOstrelVotes) items.push_back(ostrel);
  return items;
}

TEST(BlockHeaderInterop, LayoutAroundForkHeights) {
  if (!testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  struct Case {
    uint64_t height;
    size_t items;
  };
  const Case cases[] = {{0, 12},        {5877349, 12},  {5877350, 13},
                        {10968060, 13}, {10968061, 14}, {~uint64_t{0}, 14}};
  json input = {{"encodings", json::array()}};
  std::vector<json> expected;
  for (const Case& c : cases) {
    for (bool aggregates : {false, true}) {
      auto h = FullHeader(c.height, aggregates);
      std::vector<uint8_t> enc = Encode(*h);
      input["encodings"].push_back(Hex(enc));
      expected.push_back(ExpectedItems(c.height, aggregates));
      EXPECT_EQ(expected.back().size(), c.items) << c.height;

      // Our own decoder reads the same bytes back to the same fields and bytes.
      BlockHeader back;
      ASSERT_TRUE(rlp::DecodeBytes(enc, &back)) << c.height;
      EXPECT_EQ(Encode(back), enc) << c.height;
      EXPECT_EQ(back.Hash(), h->Hash()) << c.height;
      bool carries_sentrix = aggregates && c.height >= 5877350;
      bool carries_ostrel = aggregates && c.height >= 10968061;
      EXPECT_EQ(back.SentrixVotes != nullptr, carries_sentrix) << c.height;
      EXPECT_EQ(back.OstrelVotes != nullptr, carries_ostrel) << c.height;
      EXPECT_EQ(back.Timestamp, h->Timestamp);
      EXPECT_EQ(back.Bloom, h->Bloom);
      EXPECT_EQ(back.HCC.BlockHash, h->HCC.BlockHash);
    }
  }
  auto res = testkit::RunNode("block_header_oracle.mjs", {}, input.dump());
  ASSERT_EQ(res.exit_code, 0) << res.output;
  json got = json::parse(res.output);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(got[i].contains("items")) << got[i].dump();
    EXPECT_EQ(got[i]["items"].size(), expected[i].size()) << i;
    EXPECT_EQ(got[i]["items"], expected[i]) << i;
  }
}

// The relay node's build: one fork height of 50 for both aggregates, no 13-item form.
TEST(BlockHeaderInterop, RelayLayoutAtFifty) {
  if (!testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  struct Case {
    uint64_t height;
    size_t items;
  };
  const Case cases[] = {{0, 12}, {49, 12}, {50, 14}, {5877350, 14}, {~uint64_t{0}, 14}};
  json input = {{"encodings", json::array()}};
  std::vector<json> expected;
  for (const Case& c : cases) {
    for (bool aggregates : {false, true}) {
      SCOPED_TRACE(fmt::format("height {} aggregates {}", c.height, aggregates));
      auto h = FullHeader(c.height, aggregates);
      h->SetForks(RelayRecordForks);
      std::vector<uint8_t> enc = Encode(*h);
      input["encodings"].push_back(Hex(enc));
      expected.push_back(ExpectedItems(c.height, aggregates, RelayRecordForks));
      EXPECT_EQ(expected.back().size(), c.items);
      EXPECT_EQ(h->Hash(), crypto::Keccak256(enc)) << "the hash is taken over this form";

      BlockHeader back(RelayRecordForks);
      ASSERT_TRUE(rlp::DecodeBytes(enc, &back));
      EXPECT_EQ(Encode(back), enc);
      EXPECT_EQ(back.SentrixVotes != nullptr, aggregates && c.height >= 50);
      EXPECT_EQ(back.OstrelVotes != nullptr, aggregates && c.height >= 50);
    }
  }
  auto res = testkit::RunNode("block_header_oracle.mjs", {}, input.dump());
  ASSERT_EQ(res.exit_code, 0) << res.output;
  json got = json::parse(res.output);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(got[i].contains("items")) << got[i].dump();
    EXPECT_EQ(got[i]["items"].size(), expected[i].size()) << i;
    EXPECT_EQ(got[i]["items"], expected[i]) << i;
  }
}

TEST(BlockHeader, RelayFormAtFiftyDecodesOnlyWithRelayForks) {
  // Height 50, both aggregates absent: two empty lists close the encoding.
  auto h = FullHeader(50, false);
  h->SetForks(RelayRecordForks);
  std::vector<uint8_t> enc = Encode(*h);
  ASSERT_GE(enc.size(), 2u);
  EXPECT_EQ(enc[enc.size() - 2], 0xc0);
  EXPECT_EQ(enc[enc.size() - 1], 0xc0);
  EXPECT_NE(h->Hash(), FullHeader(50, false)->Hash()) << "the chain node's form has 12 items";
  common::Bytes sb = h->SignBytes();
  ASSERT_GE(sb.size(), 2u);
  EXPECT_EQ(sb[sb.size() - 2], 0xc0) << "sign bytes follow the same form";
  EXPECT_EQ(sb[sb.size() - 1], 0xc0) << "sign bytes follow the same form";

  // The height item (one byte after the epoch 82 12 34) is changed so that the count no
  // longer fits: 14 items claimed at 49 leave two over, 12 at 50 lack the aggregates.
  auto claim = [](std::vector<uint8_t> e, uint8_t from, uint8_t to) {
    const std::vector<uint8_t> pat = {0x82, 0x12, 0x34, from};
    auto it = std::search(e.begin(), e.end(), pat.begin(), pat.end());
    EXPECT_NE(it, e.end());
    if (it != e.end()) it[3] = to;
    return e;
  };
  auto twelve = FullHeader(49, true);
  twelve->SetForks(RelayRecordForks);
  struct Case {
    const char* name;
    std::vector<uint8_t> enc;
    std::string error;
  } cases[] = {
      {"14 items at 49", claim(enc, 50, 49), "rlp: call of ListEnd not positioned at EOL"},
      {"12 items at 50", claim(Encode(*twelve), 49, 50), "rlp: end of list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockHeader bad(RelayRecordForks);
    auto st = rlp::DecodeBytes(c.enc, &bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }

  // A block keeps the forks of the header it held: a relay block reads the 14-item
  // header back with both aggregates absent, a chain node's block refuses it.
  Block relay;
  relay.BlockHeader = h;
  std::vector<uint8_t> benc = Encode(relay);
  Block back;
  back.BlockHeader = std::make_shared<BlockHeader>(RelayRecordForks);
  ASSERT_TRUE(rlp::DecodeBytes(benc, &back));
  ASSERT_NE(back.BlockHeader, nullptr);
  EXPECT_EQ(&back.BlockHeader->Forks(), &RelayRecordForks);
  EXPECT_EQ(back.BlockHeader->SentrixVotes, nullptr);
  EXPECT_EQ(back.BlockHeader->OstrelVotes, nullptr);
  EXPECT_EQ(back.Hash(), h->Hash());
  Block chain;
  auto st = rlp::DecodeBytes(benc, &chain);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rlp: call of ListEnd not positioned at EOL");
}

// Replaces the height item (3 bytes after 0x83) of an encoding by another of the same
// length, so the item count no longer fits the height.
std::vector<uint8_t> WithHeight(std::vector<uint8_t> enc, uint64_t from, uint64_t to) {
  std::vector<uint8_t> pat = {0x83, static_cast<uint8_t>(from >> 16),
                              static_cast<uint8_t>(from >> 8), static_cast<uint8_t>(from)};
  auto it = std::search(enc.begin(), enc.end(), pat.begin(), pat.end());
  EXPECT_NE(it, enc.end());
  if (it == enc.end()) return enc;
  it[1] = static_cast<uint8_t>(to >> 16);
  it[2] = static_cast<uint8_t>(to >> 8);
  it[3] = static_cast<uint8_t>(to);
  return enc;
}

TEST(BlockHeader, ItemCountMustFitHeight) {
  struct Case {
    uint64_t encodedAt, claimed;
    std::string error;
  };
  const Case cases[] = {
      // 12 items where 13 are due: the 13th is missing.
      {5877349, 5877350, "rlp: end of list"},
      // 13 items where 12 are due: one is left over.
      {5877350, 5877349, "rlp: call of ListEnd not positioned at EOL"},
      {10968060, 10968061, "rlp: end of list"},
      {10968061, 10968060, "rlp: call of ListEnd not positioned at EOL"},
  };
  for (const Case& c : cases) {
    for (bool aggregates : {false, true}) {
      std::vector<uint8_t> enc =
          WithHeight(Encode(*FullHeader(c.encodedAt, aggregates)), c.encodedAt, c.claimed);
      BlockHeader h;
      auto st = rlp::DecodeBytes(enc, &h);
      ASSERT_FALSE(st) << c.claimed;
      EXPECT_EQ(st.error().message(), c.error) << c.claimed;
      // A block carrying such a header is refused the same way.
      Block b;
      std::vector<uint8_t> benc = {};
      Block good;
      good.BlockHeader = FullHeader(c.encodedAt, aggregates);
      benc = WithHeight(Encode(good), c.encodedAt, c.claimed);
      auto bst = rlp::DecodeBytes(benc, &b);
      ASSERT_FALSE(bst);
      EXPECT_EQ(bst.error().message(), c.error);
    }
  }
}

TEST(BlockHeader, EmptyListAggregateIsAbsentAndReencodesTheSame) {
  auto h = FullHeader(10968061, false);
  std::vector<uint8_t> enc = Encode(*h);
  // Both aggregates were written as the empty list, the last two bytes.
  ASSERT_GE(enc.size(), 2u);
  EXPECT_EQ(enc[enc.size() - 2], 0xc0);
  EXPECT_EQ(enc[enc.size() - 1], 0xc0);
  BlockHeader back;
  back.SentrixVotes = SentrixAggregate();  // replaced, not kept
  ASSERT_TRUE(rlp::DecodeBytes(enc, &back));
  EXPECT_EQ(back.SentrixVotes, nullptr);
  EXPECT_EQ(back.OstrelVotes, nullptr);
  EXPECT_EQ(Encode(back), enc);

  // Any other value must be a whole aggregate: the empty string is not one.
  std::vector<uint8_t> bad = enc;
  bad[bad.size() - 2] = 0x80;
  BlockHeader h2;
  auto st = rlp::DecodeBytes(bad, &h2);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("expected input list for core.AggregatedVotes"),
            std::string::npos)
      << st.error().message();
}

TEST(BlockHeader, HashCacheAndUpdateHash) {
  auto h = FullHeader(10968061, true);
  std::vector<uint8_t> enc = Encode(*h);
  const common::Hash first = crypto::Keccak256(enc);
  EXPECT_EQ(h->CalculateHash(), first);
  EXPECT_EQ(h->Hash(), first);

  h->StateHash = HashOf(0x99);
  const common::Hash changed = crypto::Keccak256(Encode(*h));
  ASSERT_NE(changed, first);
  EXPECT_EQ(h->Hash(), first) << "the cache is never cleared";
  EXPECT_EQ(h->CalculateHash(), changed);
  EXPECT_EQ(h->Hash(), first) << "CalculateHash leaves the cache alone";
  EXPECT_EQ(h->UpdateHash(), changed);
  EXPECT_EQ(h->Hash(), changed);

  // The text form fills the cache too; decoding into a header does not touch it.
  auto t = FullHeader(100, false);
  std::string text = t->String();
  const common::Hash before = t->CalculateHash();
  t->Epoch = 77;
  EXPECT_EQ(t->Hash(), before);
  ASSERT_TRUE(rlp::DecodeBytes(Encode(*FullHeader(200, false)), t.get()));
  EXPECT_EQ(t->Hash(), before);

  // The hash covers the signature and the aggregates.
  auto a = FullHeader(10968061, true), b = FullHeader(10968061, true);
  b->Signature = crypto::Signature(std::vector<uint8_t>(65, 0x91));
  EXPECT_NE(a->CalculateHash(), b->CalculateHash());
  b = FullHeader(10968061, true);
  b->OstrelVotes->Multiplies = {4};
  EXPECT_NE(a->CalculateHash(), b->CalculateHash());
}

TEST(BlockHeader, SignBytesIgnoreTheSignatureAndKeepAggregates) {
  auto h = FullHeader(10968061, true);
  const crypto::Signature sig = *h->Signature;
  common::Bytes signedBytes = h->SignBytes();
  h->Signature.reset();
  common::Bytes unsignedBytes = h->SignBytes();
  EXPECT_EQ(signedBytes, unsignedBytes);
  // With no signature the sign bytes are the header's own encoding.
  EXPECT_EQ(std::vector<uint8_t>(unsignedBytes), Encode(*h));
  h->Signature = crypto::Signature();  // present but empty: the same 80
  EXPECT_EQ(h->SignBytes(), unsignedBytes);
  h->SetSignature(sig);
  EXPECT_EQ(h->SignBytes(), unsignedBytes);
  EXPECT_EQ(*h->Signature, sig) << "the header keeps its signature";

  // The aggregates are signed: changing one changes the sign bytes.
  h->SentrixVotes->Multiplies = {1, 1, 2};
  EXPECT_NE(h->SignBytes(), unsignedBytes);
}

TEST(BlockHeader, NegativeTimestampCannotBeEncoded) {
  auto h = FullHeader(10, false);
  h->Timestamp = mpz_class(-1);
  auto enc = rlp::EncodeToBytes(*h);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().message(), "rlp: cannot encode negative *big.Int");
  EXPECT_TRUE(h->SignBytes().empty());
  EXPECT_EQ(h->CalculateHash().Hex(),
            "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
}

TEST(BlockHeader, ValidateTable) {
  const std::string chain = "corvex-testnet";
  auto signedHeader = [&] {
    auto h = FullHeader(10968061, true);
    SignHeader(*h);
    return h;
  };
  ASSERT_TRUE(signedHeader()->Validate(chain).IsOK()) << signedHeader()->Validate(chain).Message;

  struct Case {
    std::string name;
    std::function<void(BlockHeader&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"other chain", [](BlockHeader& h) { h.ChainID = "other"; }, "ChainID mismatch"},
      {"no parent", [](BlockHeader& h) { h.Parent = {}; }, "Parent is empty"},
      {"no certificate", [](BlockHeader& h) { h.HCC.BlockHash = {}; }, "HCC is empty"},
      {"no time", [](BlockHeader& h) { h.Timestamp.reset(); }, "Timestamp is missing"},
      {"no proposer", [](BlockHeader& h) { h.Proposer = {}; }, "Proposer is not specified"},
      {"unsigned", [](BlockHeader& h) { h.Signature.reset(); }, "Block is not signed"},
      {"zero-byte signature", [](BlockHeader& h) { h.Signature = crypto::Signature(); },
       "Block is not signed"},
      {"changed after signing", [](BlockHeader& h) { h.Epoch++; }, "Signature verification failed"},
      {"aggregate changed after signing", [](BlockHeader& h) { h.OstrelVotes = nullptr; },
       "Signature verification failed"},
      {"other proposer", [](BlockHeader& h) { h.Proposer = AddressOf(0x01); },
       "Signature verification failed"},
      {"garbage signature",
       [](BlockHeader& h) { h.Signature = crypto::Signature(std::vector<uint8_t>(65, 0xff)); },
       "Signature verification failed"},
      {"short signature",
       [](BlockHeader& h) { h.Signature = crypto::Signature(std::vector<uint8_t>(3, 1)); },
       "Signature verification failed"},
      // The first failing check wins.
      {"two faults",
       [](BlockHeader& h) {
         h.Parent = {};
         h.Signature.reset();
       },
       "Parent is empty"},
  };
  for (const Case& c : cases) {
    auto h = signedHeader();
    c.change(*h);
    common::Result r = h->Validate(chain);
    EXPECT_EQ(r.Code, 100000) << c.name;
    EXPECT_EQ(r.Message, c.message) << c.name;
  }
  // The signature survives the wire: a decoded header still checks.
  auto h = signedHeader();
  BlockHeader back;
  ASSERT_TRUE(rlp::DecodeBytes(Encode(*h), &back));
  EXPECT_TRUE(back.Validate(chain).IsOK());
}

TEST(BlockHeader, TextForm) {
  auto h = FullHeader(5877350, true);
  std::string want = fmt::format(
      "{{ChainID: corvex-testnet, Epoch: 4660, Hash: {}. Parent: {}, HCC: {}, Height: 5877350, "
      "TxHash: {}, StateHash: {}, Timestamp: 1700000000, Proposer: {}}}",
      h->CalculateHash().Hex(), HashOf(0x10).Hex(), h->HCC.String(), HashOf(0x50).Hex(),
      HashOf(0x70).Hex(), AddressOf(0x80).Hex());
  EXPECT_EQ(h->String(), want);
  EXPECT_EQ(fmt::format("{}", *h), want);
  // The proposer in checksum case, the hashes in lower case.
  EXPECT_NE(AddressOf(0x80).Hex(), "0x" + Hex(AddressOf(0x80))) << "checksum case expected";
  h->Timestamp.reset();
  EXPECT_NE(h->String().find("Timestamp: <nil>,"), std::string::npos);
}

TEST(BlockHeader, JSONForm) {
  auto h = FullHeader(10968061, true);
  nlohmann::ordered_json j = h->MarshalJSON();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ChainID", "Epoch", "Height", "Parent", "HCC",
                                            "SentrixVotes", "OstrelVotes", "TxHash", "StateHash",
                                            "Timestamp", "Proposer", "Signature"}));
  EXPECT_EQ(j["ChainID"], "corvex-testnet");
  EXPECT_EQ(j["Epoch"], 4660);
  EXPECT_EQ(j["Height"], 10968061);
  EXPECT_EQ(j["Parent"], HashOf(0x10).Hex());
  EXPECT_EQ(j["HCC"], h->HCC.MarshalJSON());
  EXPECT_EQ(j["SentrixVotes"], h->SentrixVotes->MarshalJSON());
  EXPECT_EQ(j["OstrelVotes"], h->OstrelVotes->MarshalJSON());
  EXPECT_TRUE(j["SentrixVotes"]["Signature"].is_object());
  EXPECT_TRUE(j["SentrixVotes"]["Signature"].empty());
  EXPECT_EQ(j["Timestamp"], 1700000000);
  EXPECT_TRUE(j["Timestamp"].is_number());
  EXPECT_EQ(j["Proposer"], "0x" + Hex(AddressOf(0x80)));
  EXPECT_EQ(j["Signature"], "0x" + Repeat("90", 65));

  // Reading it back gives the same form; ReceiptHash and Bloom are not in it.
  BlockHeader back;
  ASSERT_TRUE(back.UnmarshalJSON(j));
  EXPECT_EQ(back.MarshalJSON(), j);
  EXPECT_TRUE(back.ReceiptHash.IsEmpty());

  auto bare = std::make_shared<BlockHeader>();
  nlohmann::ordered_json z = bare->MarshalJSON();
  EXPECT_TRUE(z["SentrixVotes"].is_null());
  EXPECT_TRUE(z["OstrelVotes"].is_null());
  EXPECT_TRUE(z["Timestamp"].is_null());
  EXPECT_TRUE(z["Signature"].is_null());
  BlockHeader zb;
  ASSERT_TRUE(zb.UnmarshalJSON(z));
  EXPECT_FALSE(zb.Timestamp);
  EXPECT_FALSE(zb.Signature);

  // Names match as the other nodes match them, ignoring case when no exact one is there.
  BlockHeader cased;
  ASSERT_TRUE(
      cased.UnmarshalJSON(nlohmann::ordered_json::parse(R"({"height": 5, "chainid": "c"})")));
  EXPECT_EQ(cased.Height, 5u);
  EXPECT_EQ(cased.ChainID, "c");

  // Members of the wrong type are refused with a text, never an exception.
  const char* bad[] = {R"({"Epoch": "1"})",
                       R"({"Height": -1})",
                       R"({"Parent": 5})",
                       R"({"Parent": "0x12"})",
                       R"({"Timestamp": "12"})",
                       R"({"Timestamp": 1.5})",
                       R"({"Proposer": "0xzz"})",
                       R"({"Signature": 7})",
                       R"({"Signature": "zz"})",
                       R"({"ChainID": []})",
                       R"([])"};
  for (const char* text : bad) {
    BlockHeader x;
    auto st = x.UnmarshalJSON(nlohmann::ordered_json::parse(text));
    EXPECT_FALSE(st) << text;
    if (!st) {
      EXPECT_FALSE(st.error().message().empty());
    }
  }
}

// A Timestamp beyond 64 bits keeps its exact digits in the JSON text both ways: written
// as a bare number and read back to the same value, also from another node's text.
namespace cj = corvex::core::json;

TEST(BlockHeader, JSONTimestampsBeyond64BitsAreExact) {
  const char* cases[] = {
      "18446744073709551615",            // 2^64 - 1: still a 64-bit number
      "18446744073709551616",            // 2^64
      "18446744073709551617",            // 2^64 + 1: a double would make it 2^64
      "-9223372036854775809",            // one below the 64-bit signed range
      "123456789012345678901234567890",  // far beyond
  };
  for (const char* digits : cases) {
    SCOPED_TRACE(digits);
    auto h = FullHeader(10968061, true);
    h->Timestamp = mpz_class(digits, 10);
    std::string text = cj::Dump(h->MarshalJSON());
    EXPECT_NE(text.find(std::string("\"Timestamp\":") + digits + ","), std::string::npos) << text;
    auto parsed = cj::Parse(text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    BlockHeader back;
    ASSERT_TRUE(back.UnmarshalJSON(*parsed));
    ASSERT_TRUE(back.Timestamp);
    EXPECT_EQ(back.Timestamp->get_str(), digits);
    EXPECT_EQ(cj::Dump(back.MarshalJSON()), text);

    // The flattened forms carry it the same way.
    Block b;
    b.BlockHeader = h;
    auto pb = cj::Parse(cj::Dump(b.MarshalJSON()));
    ASSERT_TRUE(pb) << pb.error().message();
    Block bb;
    ASSERT_TRUE(bb.UnmarshalJSON(*pb));
    EXPECT_EQ(bb.BlockHeader->Timestamp->get_str(), digits);

    // Another node's text, with white space, an unknown member and the key in lower case.
    auto other = cj::Parse(std::string(R"({ "timestamp" : )") + digits + R"(, "x": [1.5, 2] })");
    ASSERT_TRUE(other) << other.error().message();
    BlockHeader o;
    ASSERT_TRUE(o.UnmarshalJSON(*other));
    EXPECT_EQ(o.Timestamp->get_str(), digits);
  }

  // Other numbers keep their usual forms, and bad texts fail with the parser's message.
  auto mixed = cj::Parse(R"({"a":1.5,"b":-3,"c":[18446744073709551616]})");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(cj::Dump(*mixed), R"({"a":1.5,"b":-3,"c":[18446744073709551616]})");
  EXPECT_TRUE((*mixed)["a"].is_number_float());
  auto broken = cj::Parse(R"({"Timestamp": 1)");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("json: parse error at line 1, column 16", 0), 0u)
      << broken.error().message();
  EXPECT_FALSE(cj::Parse("1e400"));
  BlockHeader fraction;
  EXPECT_FALSE(fraction.UnmarshalJSON(*cj::Parse(R"({"Timestamp": 18446744073709551616.5})")));
}

}  // namespace
}  // namespace corvex::core
