#include "chain/vm/contract.h"

#include <gtest/gtest.h>

#include "chain/common/hex.h"

namespace corvex::vm {
namespace {

std::unique_ptr<Contract> WithCode(ContractRef* caller, ContractRef* self,
                                   std::vector<uint8_t> code, bool hashed) {
  auto c = Contract::NewContract(caller, self, Word(5), Word(6), 100);
  common::Hash h;
  if (hashed) h[31] = static_cast<uint8_t>(code.size());  // any non-zero key
  c->SetCallCode(nullptr, h, std::move(code));
  return c;
}

TEST(CodeBitmap, MarksPushDataAndLeavesRoomPastTheEnd) {
  // PUSH1 JUMPDEST: position 1 is data.
  auto b = codeBitmap(common::FromHex("605b"));
  ASSERT_EQ(b.size(), 0 / 8 + 5u);
  EXPECT_TRUE(IsCodePosition(b, 0));
  EXPECT_FALSE(IsCodePosition(b, 1));

  // PUSH32 with only three data bytes: the 32 data positions are marked past the end,
  // within the bitmap's spare bytes, and nothing else.
  b = codeBitmap(common::FromHex("7f010203"));
  ASSERT_EQ(b.size(), 5u);
  EXPECT_TRUE(IsCodePosition(b, 0));
  for (uint64_t p = 1; p <= 32; ++p) EXPECT_FALSE(IsCodePosition(b, p)) << p;
  for (uint64_t p = 33; p < 40; ++p) EXPECT_TRUE(IsCodePosition(b, p)) << p;

  // Eight-at-a-time marking across a byte boundary: PUSH9 at position 3.
  std::vector<uint8_t> code = {0x5b, 0x5b, 0x5b, 0x68};
  code.insert(code.end(), 10, 0x5b);
  b = codeBitmap(code);
  for (uint64_t p = 0; p <= 3; ++p) EXPECT_TRUE(IsCodePosition(b, p)) << p;
  for (uint64_t p = 4; p <= 12; ++p) EXPECT_FALSE(IsCodePosition(b, p)) << p;
  EXPECT_TRUE(IsCodePosition(b, 13));
}

TEST(Contract, JumpDestinations) {
  AccountRef caller(common::HexToAddress("0x01")), self(common::HexToAddress("0x02"));
  // PUSH32 whose last data byte is 0x5b, then a real JUMPDEST at 33.
  std::vector<uint8_t> code = {PUSH32};
  code.insert(code.end(), 31, 0x00);
  code.push_back(JUMPDEST);
  code.push_back(JUMPDEST);
  for (bool hashed : {false, true}) {
    SCOPED_TRACE(hashed ? "with code hash" : "without code hash");
    auto c = WithCode(&caller, &self, code, hashed);
    EXPECT_FALSE(c->validJumpdest(Word(32)));  // data byte
    EXPECT_TRUE(c->validJumpdest(Word(33)));
    EXPECT_FALSE(c->validJumpdest(Word(0)));  // PUSH32, not JUMPDEST
    EXPECT_FALSE(c->validJumpdest(Word(code.size())));
    EXPECT_FALSE(c->validJumpdest(uint256::Add(uint256::Shl(Word(1), 64), Word(33))));
  }
  // 2^62 or more is no destination whatever the code.
  std::vector<uint8_t> dests(70, JUMPDEST);
  auto c = WithCode(&caller, &self, dests, false);
  EXPECT_TRUE(c->validJumpdest(Word(69)));
  EXPECT_FALSE(c->validJumpdest(Word(uint64_t{1} << 62)));
  EXPECT_FALSE(c->validJumpdest(Word::Max()));
}

TEST(Contract, FramesOfOneCallTreeShareTheAnalysis) {
  AccountRef caller(common::HexToAddress("0x01")), self(common::HexToAddress("0x02"));
  auto parent = WithCode(&caller, &self, {0x60, 0x5b, 0x5b}, true);
  ASSERT_TRUE(parent->validJumpdest(Word(2)));
  // The child runs different code under the same hash: it finds the parent's analysis
  // (position 1 is data there), so no second analysis was made for that hash.
  auto child = Contract::NewContract(parent.get(), &self, Word(), Word(), 1);
  child->SetCallCode(nullptr, parent->CodeHash, {0x5b, 0x5b, 0x5b});
  EXPECT_FALSE(child->validJumpdest(Word(1)));
  // A frame called by a plain account starts with its own cache.
  auto fresh = Contract::NewContract(&caller, &self, Word(), Word(), 1);
  fresh->SetCallCode(nullptr, parent->CodeHash, {0x5b, 0x5b, 0x5b});
  EXPECT_TRUE(fresh->validJumpdest(Word(1)));
}

TEST(Contract, FieldsGasAndDelegation) {
  AccountRef caller(common::HexToAddress("0x01")), self(common::HexToAddress("0x02"));
  auto parent = WithCode(&caller, &self, {ADD}, false);
  EXPECT_EQ(parent->Caller(), caller.Address());
  EXPECT_EQ(parent->Address(), self.Address());
  EXPECT_EQ(parent->Value(), Word(5));
  EXPECT_EQ(parent->CorvexValue(), Word(6));
  EXPECT_EQ(parent->GetOp(0), ADD);
  EXPECT_EQ(parent->GetOp(1), STOP);
  EXPECT_EQ(parent->GetOp(UINT64_MAX), STOP);

  EXPECT_TRUE(parent->UseGas(100));
  EXPECT_EQ(parent->Gas, 0u);
  parent->Gas = 10;
  EXPECT_FALSE(parent->UseGas(11));
  EXPECT_EQ(parent->Gas, 10u);

  AccountRef other(common::HexToAddress("0x03"));
  auto child = Contract::NewContract(parent.get(), &other, Word(), Word(), 1);
  EXPECT_EQ(child->Caller(), self.Address());
  child->AsDelegate();
  EXPECT_EQ(child->Caller(), caller.Address());
  EXPECT_EQ(child->Value(), Word(5));
  EXPECT_EQ(child->CorvexValue(), Word(6));
  EXPECT_EQ(child->Address(), other.Address());

  codeAndHash ch{{0x01, 0x02}, {}};
  common::Address from = common::HexToAddress("0x09");
  child->SetCodeOptionalHash(&from, ch);
  EXPECT_EQ(child->Code, ch.code);
  EXPECT_TRUE(child->CodeHash.IsEmpty());
  EXPECT_EQ(child->CodeAddr, &from);
}

TEST(Contract, MemoryRangeAndDataSlices) {
  bool overflow;
  EXPECT_EQ(calcMemSize(Word::Max(), Word(0), &overflow), 0u);
  EXPECT_FALSE(overflow);
  EXPECT_EQ(calcMemSize(Word(10), Word(22), &overflow), 32u);
  EXPECT_FALSE(overflow);
  calcMemSize(Word(UINT64_MAX), Word(1), &overflow);
  EXPECT_TRUE(overflow);
  calcMemSize(Word(1), uint256::Shl(Word(1), 64), &overflow);
  EXPECT_TRUE(overflow);

  const std::vector<uint8_t> data = {1, 2, 3, 4};
  struct Case {
    Word start, size;
    std::vector<uint8_t> want;
  } cases[] = {
      {Word(1), Word(2), {2, 3}},
      {Word(2), Word(4), {3, 4, 0, 0}},
      {Word(9), Word(3), {0, 0, 0}},
      {Word::Max(), Word(2), {0, 0}},
      {Word(0), Word(0), {}},
      // A size of 2^64 + 2 keeps its low 64 bits: two bytes, copied from the start.
      {Word(0), uint256::Add(uint256::Shl(Word(1), 64), Word(2)), {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start.Dec() + "," + c.size.Dec());
    EXPECT_EQ(getDataBig(data, c.start, c.size), c.want);
  }
}

}  // namespace
}  // namespace corvex::vm
