// BlockStatus, ExtendedBlock and Proposal: predicates, RLP forms (absent parts included),
// the flattened JSON form and the text forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chain/core/block.h"
#include "chain/core/block_test_util.h"
#include "platform/testkit/testkit.h"

namespace corvex::core {
namespace {

using namespace blocktest;

// Each row gives a raw status byte and the full set of answers expected for it, so a change to one
// predicate that leaks into another shows up.
TEST(BlockStatus, Predicates) {
  // pending, valid, invalid, committed, finalized, directly, indirectly, trusted
  struct Row {
    uint8_t v;
    bool pending, valid, invalid, committed, finalized, direct, indirect, trusted;
  };
  // Validity is the default here: only 0, 2 and 7 are not valid, and 8 and 255, which no other
  // predicate claims, still count as valid. The values 4, 5 and 6 are all finalized and differ
  // only in the last three columns.
  const Row rows[] = {
      {0, true, false, false, false, false, false, false, false},
      {1, false, true, false, false, false, false, false, false},
      {2, false, false, true, false, false, false, false, false},
      {3, false, true, false, true, false, false, false, false},
      {4, false, true, false, false, true, true, false, false},
      {5, false, true, false, false, true, false, true, false},
      {6, false, true, false, false, true, false, false, true},
      {7, false, false, true, false, false, false, false, false},
      {8, false, true, false, false, false, false, false, false},
      {255, false, true, false, false, false, false, false, false},
  };
  for (const Row& r : rows) {
    BlockStatus s(r.v);
    // The cast makes a failure print a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(s.IsPending(), r.pending) << int(r.v);
    EXPECT_EQ(s.IsValid(), r.valid) << int(r.v);
    EXPECT_EQ(s.IsInvalid(), r.invalid) << int(r.v);
    EXPECT_EQ(s.IsCommitted(), r.committed) << int(r.v);
    EXPECT_EQ(s.IsFinalized(), r.finalized) << int(r.v);
    EXPECT_EQ(s.IsDirectlyFinalized(), r.direct) << int(r.v);
    EXPECT_EQ(s.IsIndirectlyFinalized(), r.indirect) << int(r.v);
    EXPECT_EQ(s.IsTrusted(), r.trusted) << int(r.v);
  }
  EXPECT_EQ(BlockStatusDisposed.value, 7);
  EXPECT_EQ(BlockStatusTrusted.value, 6);
  // RLP writes an integer without leading zeros, so 0 becomes the empty string 80, while 7 is
  // below 0x80 and stands for itself.
  EXPECT_EQ(Hex(Encode(BlockStatusPending)), "80");
  EXPECT_EQ(Hex(Encode(BlockStatusDisposed)), "07");
  BlockStatus s;
  // 82 announces two bytes, 01 00, which is 256 and one more than a uint8_t holds.
  EXPECT_FALSE(rlp::DecodeBytes(testkit::HexToBytes("820100"), &s));
}

// The tests below write parts of this record out by hand, such as the status 4, the flag 01 and
// the two child hashes, so a change here must be carried into them. At this height the header's
// encoding includes both aggregates.
std::shared_ptr<ExtendedBlock> SampleExtended() {
  auto eb = std::make_shared<ExtendedBlock>();
  eb->Block = std::make_shared<Block>();
  eb->Block->BlockHeader = FullHeader(10968061, true);
  eb->Block->AddTxs(std::vector<common::Bytes>{{1, 2, 3}, {4}});
  eb->Children = {HashOf(0xa0), HashOf(0xb0)};
  eb->Status = BlockStatusDirectlyFinalized;
  eb->HasValidatorUpdate = true;
  return eb;
}

TEST(ExtendedBlock, RLPForm) {
  auto eb = SampleExtended();
  std::vector<uint8_t> enc = Encode(*eb);
  // Four items: the block, the children, 04 and 01.
  std::vector<uint8_t> block = Encode(*eb->Block);
  // Each hash takes 33 bytes, a0 (0x80 + 32) and its 32 bytes. Two make 66 = 0x42, which is over
  // the 55 bytes a short list can hold, so the prefix is f8 with one length byte.
  std::string children = "f842a0" + Hex(HashOf(0xa0)) + "a0" + Hex(HashOf(0xb0));
  std::string content = Hex(block) + children + "04" + "01";
  // The f9 prefix below has room for a two-byte length only; longer content would need another
  // prefix and make the expected text wrong.
  ASSERT_LT(content.size() / 2, 0x10000u);
  EXPECT_EQ(Hex(enc), fmt::format("f9{:04x}", content.size() / 2) + content);

  ExtendedBlock back;
  ASSERT_TRUE(rlp::DecodeBytes(enc, &back));
  ASSERT_NE(back.Block, nullptr);
  EXPECT_EQ(back.Hash(), eb->Hash());
  EXPECT_EQ(back.Children, eb->Children);
  EXPECT_EQ(back.Status, BlockStatusDirectlyFinalized);
  EXPECT_TRUE(back.HasValidatorUpdate);
  // Comparing the bytes again covers the block's fields that are not checked one by one above.
  EXPECT_EQ(Encode(back), enc);

  // Absent: the record, and a record without a block, both write the empty block.
  std::string zeroBlock = Hex(Encode(Block()));
  std::string absent = Hex(Encode(std::shared_ptr<ExtendedBlock>()));
  EXPECT_EQ(absent, Hex(Encode(ExtendedBlock())));
  // After the block come no children (c0), status 0 (80) and a false flag (80).
  std::string emptyContent = zeroBlock + "c0" + "80" + "80";
  EXPECT_EQ(absent, fmt::format("f9{:04x}", emptyContent.size() / 2) + emptyContent);
  ExtendedBlock fromAbsent;
  ASSERT_TRUE(rlp::DecodeBytes(testkit::HexToBytes(absent), &fromAbsent));
  EXPECT_NE(fromAbsent.Block, nullptr) << "decoding always makes a block";

  // Refused with the codec's errors.
  struct Case {
    std::string name, hex, error;
  };
  const std::string zb = zeroBlock;
  // Takes hex text, two characters per byte, hence the division. The fixed f9 form suits content
  // of 256 to 65535 bytes, which the zero block in each use has to provide for.
  auto list = [](const std::string& content) {
    return fmt::format("f9{:04x}", content.size() / 2) + content;
  };
  // Each entry breaks one thing and keeps what comes before it well formed, so the decoder gets as
  // far as the fault named. In the short child case, c2 opens a two-byte list whose 81 01 is a
  // one-byte string where a hash needs 32.
  const std::vector<Case> cases = {
      {"no block", "c0", "rlp: end of list"},
      {"three items", list(zb + "c0" + "80"), "rlp: end of list"},
      {"status too big", list(zb + "c0" + "820100" + "80"), "rlp: input string too long for uint8"},
      {"flag not a flag", list(zb + "c0" + "80" + "02"), "rlp: invalid boolean value: 2"},
      {"short child", list(zb + "c2" + "8101" + "80" + "80"),
       "rlp: input string too short for common.Hash"},
      {"extra item", list(zb + "c0808080"), "rlp: call of ListEnd not positioned at EOL"},
  };
  for (const Case& c : cases) {
    ExtendedBlock x;
    auto st = rlp::DecodeBytes(testkit::HexToBytes(c.hex), &x);
    // The next line reads the error, so a decode that succeeds has to stop the test here.
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().message().find(c.error), std::string::npos)
        << c.name << ": " << st.error().message();
  }
}

TEST(ExtendedBlock, HashAndTextForms) {
  ExtendedBlock none;
  // With no block there is no header to hash, and the result is the zero hash, 32 bytes or 64 hex
  // digits.
  EXPECT_TRUE(none.Hash().IsEmpty());
  EXPECT_EQ(none.ShortString(), "0x" + std::string(64, '0'));

  auto eb = SampleExtended();
  EXPECT_EQ(eb->Hash(), eb->Block->BlockHeader->CalculateHash());
  EXPECT_EQ(eb->ShortString(), eb->Hash().Hex());
  // The parent comes from the block's header, and the child hashes follow each other with no
  // separator.
  EXPECT_EQ(eb->String(), "ExtendedBlock{Block: " + eb->Block->String() +
                              ", Parent: " + HashOf(0x10).Hex() + ", Children: [" +
                              HashOf(0xa0).Hex() + HashOf(0xb0).Hex() + "], Status: 4}");
  EXPECT_EQ(none.String(), "ExtendedBlock{Block: nil, Parent: 0x" + std::string(64, '0') +
                               ", Children: [], Status: 0}");
}

TEST(ExtendedBlock, FlattenedJSON) {
  auto eb = SampleExtended();
  nlohmann::ordered_json j = eb->MarshalJSON();
  nlohmann::ordered_json want = eb->Block->MarshalJSON();
  want["children"] = {HashOf(0xa0).Hex(), HashOf(0xb0).Hex()};
  want["status"] = 4;
  want["HasValidatorUpdate"] = true;
  want["hash"] = eb->Hash().Hex();
  // Comparing the dumped text checks the order of the keys as well as their values, since
  // ordered_json keeps insertion order.
  EXPECT_EQ(j.dump(), want.dump());
  EXPECT_FALSE(j.contains("Block"));
  EXPECT_FALSE(j.contains("ReceiptHash"));

  ExtendedBlock back;
  ASSERT_TRUE(back.UnmarshalJSON(j));
  ASSERT_NE(back.Block, nullptr);
  // All but the hash, which covers ReceiptHash and Bloom that JSON does not carry.
  nlohmann::ordered_json again = back.MarshalJSON();
  again.erase("hash");
  j.erase("hash");
  EXPECT_EQ(again.dump(), j.dump());

  // Without a block only the record's own keys are written, and none is read back.
  ExtendedBlock none;
  none.Children = {HashOf(1)};
  nlohmann::ordered_json n = none.MarshalJSON();
  EXPECT_EQ(n.dump(), R"({"children":[")" + HashOf(1).Hex() +
                          R"("],"status":0,"HasValidatorUpdate":false,"hash":"0x)" +
                          std::string(64, '0') + R"("})");
  ExtendedBlock noneBack;
  ASSERT_TRUE(noneBack.UnmarshalJSON(n));
  // This differs from RLP, where decoding a record written without a block still makes one.
  EXPECT_EQ(noneBack.Block, nullptr);
  EXPECT_EQ(noneBack.Children, none.Children);

  // 256 and -1 lie just outside the status byte's range, and the last text is not an object at
  // all. Refusal must come as a failed status, because an exception would fail the test.
  for (const char* text : {R"({"status": 256})", R"({"status": -1})", R"({"children": ["0x1"]})",
                           R"({"HasValidatorUpdate": 1})", R"({"children": {}})", "7"}) {
    ExtendedBlock x;
    EXPECT_FALSE(x.UnmarshalJSON(nlohmann::ordered_json::parse(text))) << text;
  }
}

TEST(Proposal, RLPFormAndText) {
  Proposal p;
  p.Block = std::make_shared<Block>();
  // At this height the encoding carries the first aggregate but not the second, which starts at
  // 10968061.
  p.Block->BlockHeader = FullHeader(5877350, true);
  p.Block->AddTxs(std::vector<common::Bytes>{{9, 9}});
  p.ProposerID = AddressOf(0x55);
  std::vector<uint8_t> enc = Encode(p);
  // Written without votes: the third item is the empty list, the last byte.
  ASSERT_FALSE(enc.empty());
  EXPECT_EQ(enc.back(), 0xc0);
  // 94 is 0x80 + 20, the prefix of a 20-byte address.
  std::string content = Hex(Encode(*p.Block)) + "94" + Hex(AddressOf(0x55)) + "c0";
  EXPECT_EQ(Hex(enc), fmt::format("f9{:04x}", content.size() / 2) + content);

  Proposal back;
  ASSERT_TRUE(rlp::DecodeBytes(enc, &back));
  // The missing vote set comes back as an empty one, yet the bytes still match below because both
  // are written as c0.
  ASSERT_NE(back.Votes, nullptr) << "decoding always makes a vote set";
  EXPECT_TRUE(back.Votes->IsEmpty());
  ASSERT_NE(back.Block, nullptr);
  EXPECT_EQ(back.Block->Hash(), p.Block->Hash());
  EXPECT_EQ(back.ProposerID, p.ProposerID);
  EXPECT_EQ(Encode(back), enc);

  // The block item must be a whole block: the header's end of list inside it is the
  // proposal's missing element.
  std::string emptyBlock = "c0" + std::string("94") + Hex(AddressOf(0x55)) + "c0";
  Proposal bad;
  // The content is 1 + 21 + 1 = 23 bytes, so the one-byte list prefix is c0 + 17 = d7; this form
  // works up to 55 bytes.
  auto st = rlp::DecodeBytes(
      testkit::HexToBytes(fmt::format("{:02x}", 0xc0 + emptyBlock.size() / 2) + emptyBlock), &bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rlp: too few elements for core.Proposal");
  // An absent block is written in its zero form, which reads back.
  Proposal noBlock;
  // The target still holds whatever the failed decode left in it, so this also checks that such a
  // record can be decoded into again.
  ASSERT_TRUE(rlp::DecodeBytes(Encode(noBlock), &bad));
  ASSERT_NE(bad.Block, nullptr);

  EXPECT_EQ(p.String(), "Proposal{block: " + p.Block->String() +
                            ", proposer: " + AddressOf(0x55).Hex() + ", votes: nil}");
  // The set made by the decoder can be added to directly, and the text then shows the votes where
  // the original proposal prints nil.
  back.Votes->AddVote(Vote{HashOf(1), 2, 3, AddressOf(4), std::nullopt});
  EXPECT_EQ(back.String(), "Proposal{block: " + back.Block->String() + ", proposer: " +
                               AddressOf(0x55).Hex() + ", votes: " + back.Votes->String() + "}");
  // An unset proposer prints as 20 zero bytes, or 40 digits, not as nil.
  EXPECT_EQ(noBlock.String(),
            "Proposal{block: nil, proposer: 0x" + std::string(40, '0') + ", votes: nil}");
}

}  // namespace
}  // namespace corvex::core
