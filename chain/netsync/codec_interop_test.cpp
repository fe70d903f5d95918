// The sync messages as an independent RLP decoder (@ethereumjs/rlp) reads them: two
// values back to back, the ID and the record, each record's fields where they belong.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chain/core/block_test_util.h"
#include "chain/core/ostrel.h"
#include "chain/netsync/codec.h"
#include "chain/rlp/oracle_test_util.h"
#include "platform/testkit/testkit.h"

namespace corvex::netsync {
namespace {

using nlohmann::json;
using testkit::BytesToHex;

// An unsigned integer as the decoder shows it: minimal big-endian bytes, "" for 0.
std::string UintHex(uint64_t v) {
  // 1201 is 0x04b1: b1 is taken first, then 04 is put in front of it, giving "04b1". For 0 the
  // loop does not run and the text is empty.
  std::vector<uint8_t> b;
  for (; v != 0; v >>= 8) b.insert(b.begin(), static_cast<uint8_t>(v & 0xff));
  return BytesToHex(b);
}

std::string TextHex(const std::string& s) {
  return BytesToHex(std::vector<uint8_t>(s.begin(), s.end()));
}

json Texts(const std::vector<std::string>& l) {
  json out = json::array();
  for (const auto& s : l) out.push_back(TextHex(s));
  return out;
}

// The structure a message must decode to, built from its fields.
json Structure(const SyncMessage& m) {
  // Spells out the field order of each record by hand, so that the expected tree does not pass
  // through the encoder under test.
  json record = std::visit(
      [](const auto& r) -> json {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, InventoryRequest>) {
          return json::array({UintHex(r.ChannelID), Texts(r.Starts), TextHex(r.End)});
        } else if constexpr (std::is_same_v<T, DataResponse>) {
          return json::array({UintHex(r.ChannelID), BytesToHex(r.Payload)});
        } else {
          // InventoryResponse and DataRequest share this shape, a channel and a list of texts.
          return json::array({UintHex(r.ChannelID), Texts(r.Entries)});
        }
      },
      m);
  // The variant's index serves as the expected message ID; ID 0 therefore shows as the empty
  // string.
  return json{{"values", json::array({UintHex(m.index()), record})}};
}

common::Bytes Filled(size_t n, uint8_t b) { return common::Bytes(n, b); }

TEST(SyncCodecInterop, EveryKindDecodesToItsFields) {
  if (!testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  // Sizes fall on both sides of RLP's 55-byte limit for short strings. Channels 200 and 255 need a
  // prefix byte where 12 does not, the payload 05 is its own encoding, and 70000 bytes need a
  // three-byte length.
  const std::vector<SyncMessage> messages = {
      InventoryRequest{3, {"a", "bc"}, "z"},
      InventoryRequest{},
      InventoryRequest{1, {std::string(60, 's'), ""}, std::string(70, 'e')},
      InventoryResponse{2, {}},
      InventoryResponse{7, {"0x01", "0x02", "0x03"}},
      DataRequest{12, {"0xab"}},
      DataRequest{200, {std::string(1000, 'x')}},
      DataResponse{12, Filled(3, 0xaa)},
      DataResponse{},
      DataResponse{255, Filled(1, 0x05)},
      DataResponse{3, Filled(56, 0xee)},
      DataResponse{4, Filled(70000, 0x81)},
  };
  // The messages are encoded first and then go to the decoder in one call; its answers are matched
  // to them by position.
  std::vector<std::string> wire;
  for (const auto& m : messages) {
    auto b = EncodeMessage(m);
    ASSERT_TRUE(b) << b.error().message();
    wire.push_back(BytesToHex(*b));
  }
  json got = rlp::testutil::OracleValues(wire);
  ASSERT_EQ(got.size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    // Forty hex digits show the first 20 bytes, so the 70000-byte payload does not flood a
    // failure.
    SCOPED_TRACE("message " + std::to_string(i) + ": " + wire[i].substr(0, 40));
    EXPECT_EQ(got[i], Structure(messages[i]));
  }
}

TEST(SyncCodecInterop, PayloadsHoldTheChainRecords) {
  if (!testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  // Channel 12: one Ostrel vote, five items.
  core::OstrelVote vote;
  vote.Block = core::blocktest::HashOf(0x90);
  vote.Height = 1201;
  vote.Address = core::blocktest::AddressOf(0x30);
  // The signature covers bytes derived from Block, so Block has to be set first.
  vote.Signature = core::blocktest::BlsSignature(4, core::OstrelSignBytes(vote.Block));
  vote.Timestamp = mpz_class(1700000123);
  auto votePayload = rlp::EncodeToBytes(vote);
  ASSERT_TRUE(votePayload);
  auto voteMsg =
      EncodeMessage(DataResponse{common::ChannelIDOstrelVote, common::Bytes(*votePayload)});
  ASSERT_TRUE(voteMsg);

  // Channel 2: a header list with one header of each layout.
  Headers headers;
  // Only height 100 passes false as the second argument; the three headers are expected to come
  // out with 12, 13 and 14 items.
  for (uint64_t height : {100u, 5877350u, 10968061u}) {
    headers.HeaderArray.push_back(core::blocktest::FullHeader(height, height > 100));
  }
  auto headersPayload = rlp::EncodeToBytes(headers);
  ASSERT_TRUE(headersPayload);

  // The vote goes in twice: inside its message, where the payload must stay one opaque string, and
  // bare, where its five fields must show.
  json got = rlp::testutil::OracleValues(
      {BytesToHex(*voteMsg), BytesToHex(*votePayload), BytesToHex(*headersPayload)});
  ASSERT_EQ(got.size(), 3u);

  SCOPED_TRACE("vote message");
  EXPECT_EQ(got[0],
            (json{{"values", json::array({"03", json::array({"0c", BytesToHex(*votePayload)})})}}));
  json voteWant = json::array({BytesToHex(vote.Block), UintHex(1201), BytesToHex(vote.Address),
                               BytesToHex(vote.Signature->ToBytes()), UintHex(1700000123)});
  EXPECT_EQ(got[1], (json{{"values", json::array({voteWant})}}));

  SCOPED_TRACE("headers payload");
  // If the decoder gave no values, its whole answer is printed.
  ASSERT_TRUE(got[2].contains("values")) << got[2].dump();
  const json& values = got[2]["values"];
  ASSERT_EQ(values.size(), 1u);
  ASSERT_EQ(values[0].size(), 1u) << "Headers is a list of one element";
  // The first index is the Headers record, the second its one field, the header array.
  const json& list = values[0][0];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].size(), 12u);
  EXPECT_EQ(list[1].size(), 13u);
  EXPECT_EQ(list[2].size(), 14u);
  EXPECT_EQ(list[2][2], UintHex(10968061)) << "height is the third item";
}

}  // namespace
}  // namespace corvex::netsync
