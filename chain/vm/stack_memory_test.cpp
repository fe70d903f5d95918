// The stack, memory and integer pools, including their printed forms.

#include <gtest/gtest.h>

#include "chain/vm/int_pool.h"
#include "chain/vm/memory.h"
#include "chain/vm/stack.h"

namespace corvex::vm {
namespace {

TEST(Stack, OrderSwapDupAndPrint) {
  Stack s;
  for (uint64_t v : {1, 2, 3}) s.push(Word(v));
  EXPECT_EQ(s.Back(0), Word(3));
  EXPECT_EQ(s.Back(2), Word(1));
  s.swap(3);  // top with the bottom item
  EXPECT_EQ(s.Back(0), Word(1));
  EXPECT_EQ(s.Back(2), Word(3));
  intPool pool;
  pool.put({Word(99)});
  s.dup(pool, 2);  // copies the item under the top, not the pool's old value
  EXPECT_EQ(s.peek(), Word(2));
  s.peek() = Word(7);  // the copy is a word of its own
  EXPECT_EQ(s.Back(1), Word(1));
  EXPECT_EQ(s.Back(2), Word(2));
  EXPECT_FALSE(s.require(4));
  EXPECT_EQ(s.require(5).message(), "stack underflow (4 <=> 5)");

  ::testing::internal::CaptureStdout();
  s.Print();
  Stack().Print();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "### stack ###\n0    3\n1    2\n2    1\n3    7\n#############\n"
            "### stack ###\n-- empty --\n#############\n");
}

TEST(Memory, GrowsSetsAndReads) {
  Memory m;
  EXPECT_TRUE(m.Get(0, 0).empty());
  m.Resize(64);
  m.Resize(32);  // never shrinks
  ASSERT_EQ(m.Len(), 64u);
  const std::vector<uint8_t> v = {0xaa, 0xbb, 0xcc};
  m.Set(1, 2, v);   // only two bytes of the value
  m.Set(10, 5, v);  // the range's rest keeps its bytes
  m.Set(63, 0, v);
  EXPECT_EQ(m.Get(0, 4), (std::vector<uint8_t>{0, 0xaa, 0xbb, 0}));
  EXPECT_EQ(m.Get(10, 5), (std::vector<uint8_t>{0xaa, 0xbb, 0xcc, 0, 0}));
  EXPECT_TRUE(m.Get(64, 5).empty());
  m.Set32(32, Word(0x0102));
  EXPECT_EQ(m.Get(62, 2), (std::vector<uint8_t>{1, 2}));
  auto view = m.GetPtr(62, 2);
  view[0] = 9;
  EXPECT_EQ(m.Get(62, 1), (std::vector<uint8_t>{9}));

  ::testing::internal::CaptureStdout();
  Memory one;
  one.Resize(32);
  one.Data()[31] = 0xab;
  one.Print();
  Memory().Print();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "### mem 32 bytes ###\n000: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
            "00 00 00 00 00 00 00 00 00 00 00 00 00 ab\n####################\n"
            "### mem 0 bytes ###\n-- empty --\n####################\n");
}

TEST(MemoryDeathTest, WritesPastTheStoreEndTheProcess) {
  EXPECT_DEATH(
      {
        Memory m;
        m.Resize(32);
        m.Set32(1, Word(1));
      },
      "invalid memory: store empty");
  EXPECT_DEATH(
      {
        Memory m;
        const uint8_t b[1] = {1};
        m.Set(UINT64_MAX, 2, b);
      },
      "invalid memory: store empty");
}

TEST(IntPool, TakesWordsOnlyWhileAt256OrFewer) {
  intPool p;
  EXPECT_EQ(p.get(), Word(0));  // empty: a new zero
  std::vector<Word> many(256, Word(4));
  p.put(many);
  ASSERT_EQ(p.len(), 256);
  p.put({Word(1), Word(2)});  // at exactly 256 it still takes all
  EXPECT_EQ(p.len(), 258);
  p.put({Word(3)});  // above 256: none
  EXPECT_EQ(p.len(), 258);
  EXPECT_EQ(p.get(), Word(2));  // spare words keep their value
  EXPECT_EQ(p.getZero(), Word(0));
}

TEST(IntPool, PoolOfPoolsKeepsAtMost25) {
  intPoolPool pp;
  std::vector<std::unique_ptr<intPool>> taken;
  for (int i = 0; i < 26; ++i) taken.push_back(pp.get());
  intPool* first = taken[0].get();
  for (auto& p : taken) pp.put(std::move(p));
  EXPECT_EQ(pp.size(), 25u);  // the 26th was dropped
  // The last one handed back is the first one out; the earliest kept is first.
  std::vector<std::unique_ptr<intPool>> again;
  for (int i = 0; i < 25; ++i) again.push_back(pp.get());
  EXPECT_EQ(again.back().get(), first);
  EXPECT_EQ(pp.size(), 0u);
}

}  // namespace
}  // namespace corvex::vm
