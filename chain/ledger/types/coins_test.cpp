// Coins: arithmetic and comparisons with absent amounts, the rounding of percentages,
// and the RLP, JSON and text forms.
#include "chain/ledger/types/coins.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/testkit/testkit.h"

namespace corvex::ledger::types {
namespace {

using testkit::BytesToHex;

// A null pointer gives an absent amount, which is not the same as "0". The text goes to GMP's
// string constructor, so amounts wider than 64 bits work; it picks the base from the prefix, so a
// leading zero would make the number octal.
std::optional<mpz_class> Amount(const char* dec) {
  if (dec == nullptr) return std::nullopt;
  return mpz_class(dec);
}

// Unlike the NewCoins calls below, this can leave either amount absent.
Coins C(const char* corvex, const char* zolt) {
  Coins c;
  c.CorvexWei = Amount(corvex);
  c.ZoltWei = Amount(zolt);
  return c;
}

TEST(Coins, ComparisonsCountAbsentAsZeroTokenByToken) {
  struct Case {
    Coins a;
    bool zero, nonneg, positive;
  };
  // One negative token is enough to fail both the nonnegative and the positive test: (1, -1) sums
  // to zero but is neither zero, nonnegative nor positive. A positive value needs no negative
  // token and at least one above zero, so (0, 1) qualifies.
  const Case cases[] = {
      {C(nullptr, nullptr), true, true, false}, {C("0", "0"), true, true, false},
      {C("1", "0"), false, true, true},         {C("0", "1"), false, true, true},
      {C(nullptr, "1"), false, true, true},     {C("1", "-1"), false, false, false},
      {C("-1", nullptr), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.String());
    EXPECT_EQ(c.a.IsZero(), c.zero);
    EXPECT_EQ(c.a.IsNonnegative(), c.nonneg);
    // Validity is expected to match nonnegativity in every row, so zero and absent amounts are
    // valid.
    EXPECT_EQ(c.a.IsValid(), c.nonneg);
    EXPECT_EQ(c.a.IsPositive(), c.positive);
  }
  EXPECT_TRUE(C(nullptr, nullptr).IsEqual(NewCoins(0, 0)));
  EXPECT_TRUE(C("5", nullptr).IsEqual(C("5", "0")));
  EXPECT_FALSE(C("5", "1").IsEqual(C("5", "0")));

  // Not a total order: neither of (1,0) and (0,1) is at least the other.
  EXPECT_FALSE(NewCoins(1, 0).IsGTE(NewCoins(0, 1)));
  EXPECT_FALSE(NewCoins(0, 1).IsGTE(NewCoins(1, 0)));
  EXPECT_TRUE(NewCoins(2, 1).IsGTE(NewCoins(2, 1)));
  EXPECT_TRUE(NewCoins(3, 1).IsGTE(C(nullptr, "1")));
}

TEST(Coins, ArithmeticMakesNewValuesAndLeavesOperands) {
  Coins a = C("10", nullptr);
  Coins b = NewCoins(3, 4);
  // The absent ZoltWei of a counts as zero, so the sum is 10+3 and 0+4, with both amounts present
  // in the result.
  Coins sum = a.Plus(b);
  EXPECT_EQ(sum.String(), "13 CorvexWei, 4 ZoltWei");
  Coins diff = b.Minus(a);
  EXPECT_EQ(diff.String(), "-7 CorvexWei, 4 ZoltWei");
  EXPECT_FALSE(diff.IsNonnegative());
  EXPECT_FALSE(diff.IsValid());
  // Negating an absent amount gives a present 0, not another absent one.
  EXPECT_EQ(C(nullptr, "2").Negative().String(), "0 CorvexWei, -2 ZoltWei");
  // The operands are as they were.
  EXPECT_EQ(a.String(), "10 CorvexWei, <nil> ZoltWei");
  EXPECT_EQ(b.String(), "3 CorvexWei, 4 ZoltWei");

  Coins filled = C(nullptr, "7").NoNil();
  // Checked with ASSERT because dereferencing an empty optional on the next line would be
  // undefined behaviour.
  ASSERT_TRUE(filled.CorvexWei.has_value());
  EXPECT_EQ(*filled.CorvexWei, 0);
  EXPECT_EQ(*filled.ZoltWei, 7);

  // Amounts beyond 64 bits.
  Coins big = C("18446744073709551615", "1").Plus(C("1", "-2"));
  // The first operand is 2^64-1, so adding 1 would wrap to 0 in a 64-bit integer.
  EXPECT_EQ(big.String(), "18446744073709551616 CorvexWei, -1 ZoltWei");
}

TEST(Coins, PercentageRoundsTowardMinusInfinity) {
  struct Case {
    const char* amount;
    uint64_t pct;
    const char* want;
  };
  // The negative rows tell floor from truncation: -1 x 50% is -0.5 and must give -1, and -199 x 1%
  // is -1.99 and must give -2, while -100 x 1% is exact and stays -1. The last row uses the
  // largest uint64_t percentage: 10^21 / 100 leaves 10^19 times 2^64-1.
  const Case cases[] = {
      {"199", 1, "1"},
      {"-1", 50, "-1"},
      {"-199", 1, "-2"},
      {"100", 250, "250"},
      {"0", 99, "0"},
      {"99", 1, "0"},
      {"-100", 1, "-1"},
      {"1000000000000000000000", 18446744073709551615ull,
       "184467440737095516150000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.amount) + " x " + std::to_string(c.pct) + "%");
    Coins got = C(c.amount, nullptr).CalculatePercentage(c.pct);
    EXPECT_EQ(got.CorvexWei->get_str(), c.want);
    // The ZoltWei passed in was absent, yet the result holds a present zero.
    EXPECT_EQ(*got.ZoltWei, 0);
  }
}

TEST(Coins, RlpWritesAbsentAsZeroAndRefusesNegative) {
  auto absent = rlp::EncodeToBytes(Coins{});
  auto zeros = rlp::EncodeToBytes(NewCoins(0, 0));
  ASSERT_TRUE(absent && zeros);
  // c2 opens a list with two bytes of payload, and each 80 is the empty string, which is how RLP
  // writes the integer zero.
  EXPECT_EQ(BytesToHex(*absent), "c28080");
  EXPECT_EQ(*absent, *zeros);
  auto enc = rlp::EncodeToBytes(C("1000000000000000000", "5"));
  ASSERT_TRUE(enc);
  // ca opens a list of 10 bytes: 88 and the eight bytes of 10^18, then 05, which as a single byte
  // below 80 stands for itself.
  EXPECT_EQ(BytesToHex(*enc), "ca880de0b6b3a764000005");

  Coins back;
  ASSERT_TRUE(rlp::DecodeBytes(*absent, &back));
  // Absence does not survive a round trip, since the encoding holds only zeros.
  EXPECT_TRUE(back.CorvexWei && back.ZoltWei) << "decoding makes both amounts present";

  auto neg = rlp::EncodeToBytes(NewCoins(0, -1));
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "rlp: cannot encode negative *big.Int");
}

TEST(Coins, JsonForms) {
  EXPECT_EQ(NewCoins(0, 0).MarshalJSON().dump(), R"({"corvexwei":"0","zoltwei":"0"})");
  // JSON, unlike RLP, keeps absent (null) apart from zero ("0").
  EXPECT_EQ(Coins{}.MarshalJSON().dump(), R"({"corvexwei":null,"zoltwei":null})");
  EXPECT_EQ(C("1000000000000000000", "0").MarshalJSON().dump(),
            R"({"corvexwei":"1000000000000000000","zoltwei":"0"})");

  struct Case {
    const char* json;
    // The expected String() when ok is true, otherwise the exact error message.
    const char* string_or_error;
    bool ok;
  };
  const Case cases[] = {
      {R"({"corvexwei":"5"})", "5 CorvexWei, <nil> ZoltWei", true},
      {R"({"corvexwei":"-12","zoltwei":null})", "-12 CorvexWei, <nil> ZoltWei", true},
      {R"({"CorvexWei":"+3","ZOLTWEI":"4"})", "3 CorvexWei, 4 ZoltWei", true},
      {R"({})", "<nil> CorvexWei, <nil> ZoltWei", true},
      {R"(null)", "<nil> CorvexWei, <nil> ZoltWei", true},
      {R"({"corvexwei":5})", "Big number must be formatted as string", false},
      {R"({"zoltwei":"1.5"})", "Failed to parse big.Int", false},
      {R"({"zoltwei":""})", "Failed to parse big.Int", false},
      {R"({"zoltwei":"0x10"})", "Failed to parse big.Int", false},
      {R"("5")", "json: cannot unmarshal string into Go value of type types.CoinsJSON", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Starting from 9 and 9 shows two things: a successful read replaces both amounts, so a
    // missing key ends as <nil> and not 9, and a failed one changes neither.
    Coins got = NewCoins(9, 9);
    Status st = got.UnmarshalJSON(nlohmann::ordered_json::parse(c.json));
    if (c.ok) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(got.String(), c.string_or_error);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.string_or_error);
      EXPECT_EQ(got.String(), "9 CorvexWei, 9 ZoltWei") << "unchanged on failure";
    }
  }
}

}  // namespace
}  // namespace corvex::ledger::types
