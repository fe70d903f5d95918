/*
 * Checks the raw splitting functions on hex inputs, comparing each result or error message with an
 * expected text. Both valid items and broken headers are covered, including truncated and
 * non-canonical ones.
 */
#include <gtest/gtest.h>

#include "chain/rlp/rlp.h"
#include "chain/rlp/rlp_test_util.h"

namespace corvex::rlp {
namespace {

using testutil::B;
using testutil::Hex;
using testutil::Rep;

TEST(Raw, KindNames) {
  EXPECT_EQ(String(Kind::Byte), "Byte");
  EXPECT_EQ(String(Kind::String), "String");
  EXPECT_EQ(String(Kind::List), "List");
  EXPECT_EQ(String(static_cast<Kind>(7)), "Unknown(7)");
}

TEST(Raw, Split) {
  struct Case {
    std::string in;
    std::string want;  // "Kind content rest" or the error
  };
  // An empty content or rest still leaves its separating space, hence "List  " for c0. The input
  // b901 promises two length bytes but has one, so it ends unexpectedly, while 8261 has a whole
  // header and lacks content. The last case decodes a length of 2^64 - 1, which must not wrap in
  // the bounds check.
  const Case cases[] = {
      {"83646f6701", "String 646f67 01"},
      {"05", "Byte 05 "},
      {"c0", "List  "},
      {"c20102ff", "List 0102 ff"},
      {"b838" + Rep("aa", 56), "String " + Rep("aa", 56) + " "},
      {"8105", "rlp: non-canonical size information"},
      {"b805" + Rep("aa", 5), "rlp: non-canonical size information"},
      {"b90040" + Rep("aa", 64), "rlp: non-canonical size information"},
      {"f800", "rlp: non-canonical size information"},
      {"8261", "rlp: value size exceeds available input length"},
      {"c2", "rlp: value size exceeds available input length"},
      {"b901", "unexpected EOF"},
      {"", "unexpected EOF"},
      {"bfffffffffffffffff", "rlp: value size exceeds available input length"},
  };
  for (const Case& c : cases) {
    // Named so that the bytes outlive the views in r.
    std::vector<uint8_t> in = B(c.in);
    auto r = Split(in);
    std::string got = r ? String(r->kind) + " " +
                              Hex({r->content.begin(), r->content.end()}) + " " +
                              Hex({r->rest.begin(), r->rest.end()})
                        : r.error().message();
    EXPECT_EQ(got, c.want) << c.in;
    if (r) {  // views into the input, not copies
      EXPECT_GE(r->rest.data(), in.data());
      EXPECT_LE(r->rest.data() + r->rest.size(), in.data() + in.size());
    }
  }
}

TEST(Raw, SplitStringListAndCount) {
  std::vector<uint8_t> a = B("0501"), b = B("c105"), c = B("05"), d = B("c3010203");
  EXPECT_EQ(SplitList(a).error(), ErrExpectedList);
  EXPECT_EQ(SplitString(b).error(), ErrExpectedString);
  // The two calls return views into the same vector c, so their begin and end form one valid
  // range.
  EXPECT_EQ(Hex({SplitString(c)->content.begin(), SplitString(c)->content.end()}), "05");
  auto l = SplitList(d);
  ASSERT_TRUE(l);
  // c3 announces three content bytes, 01 02 03, each an item by itself.
  EXPECT_EQ(*CountValues(l->content), 3u);
  EXPECT_TRUE(l->rest.empty());
  EXPECT_EQ(SplitList(std::vector<uint8_t>{}).error(), ErrUnexpectedEOF);

  struct Case {
    std::string in;
    std::string want;
  };
  // The first input holds c0, 05 and 83646f67, so an empty list counts as one item. In the last
  // two a valid 05 comes first, showing that a later bad item fails the whole count instead of
  // returning 1.
  const Case counts[] = {
      {"c00583646f67", "3"},
      {"", "0"},
      {"058261", "rlp: value size exceeds available input length"},
      {"05b90040" + Rep("00", 64), "rlp: non-canonical size information"},
  };
  for (const Case& k : counts) {
    std::vector<uint8_t> in = B(k.in);
    auto n = CountValues(in);
    EXPECT_EQ(n ? std::to_string(*n) : n.error().message(), k.want) << k.in;
  }
}

}  // namespace
}  // namespace corvex::rlp
