/*
 * Holds the sync codec to fixed bytes and fixed error texts. WireCases pairs messages with their
 * hex; a test encodes each both as a variant and as a bare record, decodes the hex, and compares
 * through SameMessage. Further tests expect a refusal for values that are not records and for
 * malformed input, the latter by exact text and by error kind. The last one carries a header list
 * inside a message and reads it back in two steps, first the message, then its payload.
 */
#include "chain/netsync/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/core/block_test_util.h"
#include "chain/core/ostrel.h"
#include "chain/rlp/rlp.h"
#include "platform/testkit/testkit.h"

namespace corvex::netsync {
namespace {

using testkit::BytesToHex;
using testkit::HexToBytes;

// A failure comes back as text starting with "error: ", which no expected hex equals, so a
// mismatch prints the reason.
std::string EncodedHex(const std::any& m) {
  auto b = EncodeMessage(m);
  return b ? BytesToHex(*b) : "error: " + b.error().message();
}

common::Bytes Raw(const std::string& hex) {
  auto v = HexToBytes(hex);
  return common::Bytes(v.begin(), v.end());
}

// One message of every kind, with the bytes it must have on the wire.
struct WireCase {
  const char* what;
  SyncMessage message;
  std::string hex;
};

// In the first case c7 announces seven bytes: 03, the five-byte list c4 61 82 62 63, and 7a. In
// the 56-byte case the payload is past RLP's 55-byte short form, so b8 38 gives its length, and
// the list holds 1 + 2 + 56 = 59 bytes, written f8 3b.
std::vector<WireCase> WireCases() {
  return {
      {"inventory request", InventoryRequest{3, {"a", "bc"}, "z"}, "80c703c4618262637a"},
      {"empty inventory request", InventoryRequest{}, "80c380c080"},
      {"inventory response", InventoryResponse{2, {}}, "01c202c0"},
      {"data request", DataRequest{12, {"0xab"}}, "02c70cc58430786162"},
      {"data response ch 12, 3-byte payload", DataResponse{12, Raw("aabbcc")}, "03c50c83aabbcc"},
      {"data response, empty payload", DataResponse{}, "03c28080"},
      {"data response, channel 255, one low byte", DataResponse{255, Raw("05")}, "03c381ff05"},
      {"data response, 56-byte payload", DataResponse{3, common::Bytes(56, 0xee)},
       "03f83b03b838" + std::string(112, 'e')},
  };
}

// Compares encodings, so the records need no equality operator. The index check must come first,
// since std::get throws on another alternative; an encoding failure counts as a difference.
bool SameMessage(const SyncMessage& a, const SyncMessage& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        auto ea = rlp::EncodeToBytes(x);
        auto eb = rlp::EncodeToBytes(std::get<T>(b));
        return ea && eb && *ea == *eb;
      },
      a);
}

TEST(SyncCodec, EveryKindHasItsWireBytesAndRoundTrips) {
  for (const auto& c : WireCases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(EncodedHex(c.message), c.hex) << "encoding the variant";
    // The any holds the record type itself here, which takes a different branch of EncodeMessage
    // than the variant above.
    std::visit([&](const auto& record) { EXPECT_EQ(EncodedHex(record), c.hex) << "bare record"; },
               c.message);
    auto back = DecodeMessage(HexToBytes(c.hex));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(SameMessage(*back, c.message));
  }
}

// Looks at the decoded fields themselves, where the test above compares re-encoded bytes.
TEST(SyncCodec, DecodedFieldsLandInPlace) {
  auto req = DecodeMessage(HexToBytes("80c703c4618262637a"));
  ASSERT_TRUE(req);
  const auto& r = std::get<InventoryRequest>(*req);
  EXPECT_EQ(r.ChannelID, 3);
  EXPECT_EQ(r.Starts, (std::vector<std::string>{"a", "bc"}));
  EXPECT_EQ(r.End, "z");

  auto resp = DecodeMessage(HexToBytes("03c50c83aabbcc"));
  ASSERT_TRUE(resp);
  const auto& d = std::get<DataResponse>(*resp);
  EXPECT_EQ(d.ChannelID, common::ChannelIDOstrelVote);
  EXPECT_EQ(d.Payload, Raw("aabbcc"));
}

// A shared_ptr to a record is refused because the any must hold the record itself, and the bytes
// 03c28080 are refused although they are the wire form of an empty DataResponse.
TEST(SyncCodec, OnlyTheFourRecordsEncode) {
  core::Block block;
  struct Case {
    const char* what;
    std::any value;
  } cases[] = {
      {"a block", block},
      {"a pointer to a record", std::make_shared<DataResponse>()},
      {"no value", std::any()},
      {"bytes", Raw("03c28080")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = EncodeMessage(c.value);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().Is(ErrUnsupportedMessageType));
    EXPECT_EQ(b.error().message(), "Unsupported message type");
  }
}

TEST(SyncCodec, MalformedInputFromPeersIsRefused) {
  // In 8104c0 the 81 announces one more byte, but the ID decoder is handed the first byte alone,
  // so the 04 is out of its reach. The channel 820100 is 256, one more than uint8 holds. The
  // payload 8105 is refused because a byte below 0x80 must stand for itself.
  struct Case {
    const char* what;
    std::string hex;
    std::string error;
  } cases[] = {
      {"empty input", "", "Invalid message size"},
      {"one byte, a valid ID", "03", "Invalid message size"},
      {"one byte, ID 0", "80", "Invalid message size"},
      {"unknown ID 4", "04c0", "Unknown message ID: 4"},
      {"unknown ID 127", "7fc28080", "Unknown message ID: 127"},
      {"ID as a zero byte", "00c0", "rlp: non-canonical integer (leading zero bytes) for uint8"},
      {"ID as a list", "c0c0", "rlp: expected input string or byte for uint8"},
      {"ID with a length prefix", "8104c0", "rlp: value size exceeds available input length"},
      {"one extra byte", "03c50c83aabbcc00", "rlp: input contains more than one value"},
      {"record cut short", "03c50c83aabb", "rlp: value size exceeds available input length"},
      {"record not a list", "0383aabbcc", "rlp: expected input list for netsync.DataResponse"},
      {"too few fields", "03c10c", "rlp: too few elements for netsync.DataResponse"},
      {"too many fields", "03c30c8001",
       "rlp: input list has too many elements for netsync.DataResponse"},
      {"channel past 8 bits", "03c48201008080",
       "rlp: input string too long for uint8, decoding into (netsync.DataResponse).ChannelID"},
      {"payload byte with a needless prefix", "03c30c8105",
       "rlp: non-canonical size information for common.Bytes, decoding into "
       "(netsync.DataResponse).Payload"},
      {"inventory End as a list", "80c303c0c0",
       "rlp: expected input string or byte for string, decoding into "
       "(netsync.InventoryRequest).End"},
      {"inventory Starts as a string", "80c3038080",
       "rlp: expected input list for []string, decoding into (netsync.InventoryRequest).Starts"},
      {"data request entry as a list", "02c30cc1c0",
       "rlp: expected input string or byte for string, decoding into "
       "(netsync.DataRequest).Entries[0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = DecodeMessage(HexToBytes(c.hex));
    ASSERT_FALSE(m);
    // The whole text is compared, so the type names and field paths in the RLP errors are part of
    // what is tested.
    EXPECT_EQ(m.error().message(), c.error);
  }
  // The table checks texts; these two check the kinds, which Is finds even when the text carries
  // the ID.
  auto unknown = DecodeMessage(HexToBytes("04c0"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrUnknownMessageID));
  auto tiny = DecodeMessage(HexToBytes("03"));
  ASSERT_FALSE(tiny);
  EXPECT_TRUE(tiny.error().Is(ErrInvalidMessageSize));
}

// The payload records: a channel-2 header list with one header of each layout, and a
// channel-3 block list, carried in a data response and read back.
TEST(SyncCodec, HeaderAndBlockListsTravelInDataResponses) {
  Headers headers;
  for (uint64_t height : {100u, 5877350u, 10968061u}) {
    headers.HeaderArray.push_back(core::blocktest::FullHeader(height, height > 100));
  }
  auto payload = rlp::EncodeToBytes(headers);
  ASSERT_TRUE(payload) << payload.error().message();
  auto wire = EncodeMessage(DataResponse{common::ChannelIDHeader, common::Bytes(*payload)});
  ASSERT_TRUE(wire);
  auto msg = DecodeMessage(*wire);
  ASSERT_TRUE(msg) << msg.error().message();
  Headers back;
  // The message decoder leaves Payload as bytes, so the header list needs a second decode.
  ASSERT_TRUE(rlp::DecodeBytes(std::get<DataResponse>(*msg).Payload, &back));
  // Stops the test before the loop indexes three entries.
  ASSERT_EQ(back.HeaderArray.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back.HeaderArray[i]->Hash(), headers.HeaderArray[i]->Hash()) << i;
  }

  Blocks blocks;
  // The blocks go through RLP alone, without a message around them.
  for (uint64_t height : {7u, 8u}) {
    auto b = std::make_shared<core::Block>();
    b->BlockHeader = core::blocktest::FullHeader(height, false);
    b->AddTxs(std::vector<common::Bytes>{Raw("01c0"), Raw("02c180")});
    blocks.BlockArray.push_back(b);
  }
  auto enc = rlp::EncodeToBytes(blocks);
  ASSERT_TRUE(enc);
  Blocks blocksBack;
  ASSERT_TRUE(rlp::DecodeBytes(*enc, &blocksBack));
  ASSERT_EQ(blocksBack.BlockArray.size(), 2u);
  EXPECT_EQ(blocksBack.BlockArray[1]->Hash(), blocks.BlockArray[1]->Hash());
  EXPECT_EQ(blocksBack.BlockArray[1]->Txs, blocks.BlockArray[1]->Txs);

  // An empty list is one element holding an empty list.
  auto none = rlp::EncodeToBytes(Headers{});
  ASSERT_TRUE(none);
  EXPECT_EQ(BytesToHex(*none), "c1c0");
}

}  // namespace
}  // namespace corvex::netsync
