/*
 * Runs KVStore on a real LevelDB store in a temporary folder, taking one record through write,
 * read and delete and checking the reads that must fail.
 */
#include "chain/store/kvstore/kvstore.h"

#include <gtest/gtest.h>

#include "chain/store/backend/ldb.h"
#include "platform/testkit/testkit.h"

namespace corvex::kvstore {
namespace {

struct Rec {
  uint64_t Height;
  std::vector<uint8_t> Data;
};
CORVEX_RLP_RECORD(Rec, "kvstore.Rec", Height, Data);

std::vector<uint8_t> K(std::string_view s) { return {s.begin(), s.end()}; }

TEST(KVStore, RoundTripAndErrors) {
  corvex::testkit::TempDir dir;
  auto db = *backend::LDBDatabase::New(dir.str() + "/main", dir.str() + "/ref", 16, 16);
  KVStore s = NewKVStore(db.get());
  ASSERT_TRUE(s.Put(K("r"), Rec{101, {1, 2, 3}}));
  Rec got{};
  ASSERT_TRUE(s.Get(K("r"), &got));
  EXPECT_EQ(got.Height, 101u);
  EXPECT_EQ(got.Data, (std::vector<uint8_t>{1, 2, 3}));

  // Starts with non-zero contents so that a failed Get which cleared or overwrote the record would
  // show.
  Rec untouched{7, {9}};
  auto miss = s.Get(K("absent"), &untouched);
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().Is(store::ErrKeyNotFound));
  EXPECT_EQ(untouched.Height, 7u);

  // Stored bytes that are more than one RLP value are refused.
  ASSERT_TRUE(db->Put(K("two"), std::vector<uint8_t>{0xc2, 0x01, 0x80, 0x01}));
  // 0xc2 opens a list with a two-byte payload, 0x01 and 0x80, a valid Rec{1, {}}; only the
  // trailing 0x01 makes it fail.
  EXPECT_FALSE(s.Get(K("two"), &got));
  ASSERT_TRUE(s.Delete(K("r")));
  EXPECT_TRUE(s.Get(K("r"), &got).error().Is(store::ErrKeyNotFound));
}

}  // namespace
}  // namespace corvex::kvstore
