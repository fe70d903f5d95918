// Big-integer helpers against independent GMP computations, the shared constants, Result
// and Parallel.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "chain/common/big.h"
#include "chain/common/math.h"
#include "chain/common/parallel.h"
#include "chain/common/result.h"

namespace corvex::common {
namespace {

// Computes 2^e directly in GMP, so the expected values do not depend on the math constants under
// test.
mpz_class Pow2(unsigned e) {
  mpz_class v;
  mpz_ui_pow_ui(v.get_mpz_t(), 2, e);
  return v;
}

// Takes ints so that byte literals need no casts; each is narrowed to uint8_t, so the values must
// lie in 0..255.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

TEST(Math, Constants) {
  EXPECT_EQ(math::tt255Val(), Pow2(255));
  EXPECT_EQ(math::tt256Val(), Pow2(256));
  EXPECT_EQ(math::tt256m1Val(), Pow2(256) - 1);
  EXPECT_EQ(math::tt63Val(), Pow2(63));
  EXPECT_EQ(math::MaxBig256Val(), Pow2(256) - 1);
  // Compares addresses: the two constants are equal in value but must stay separate objects.
  EXPECT_NE(&math::MaxBig256Val(), &math::tt256m1Val());
  EXPECT_EQ(math::MaxBig63Val(), Pow2(63) - 1);
  const struct {
    const mpz_class& v;
    const char* dec;
  } commons[] = {{Big0(), "0"},
                 {Big1(), "1"},
                 {Big2(), "2"},
                 {Big3(), "3"},
                 {Big32(), "32"},
                 {Big256(), "256"},
                 {Big257(), "257"},
                 {BigMaxUint16(), "65535"},
                 {BigMaxUint32(), "4294967295"},
                 {BigMaxUint64(), "18446744073709551615"}};
  for (const auto& c : commons) EXPECT_EQ(c.v.get_str(), c.dec);
}

TEST(Math, BigPowAndS256) {
  EXPECT_EQ(math::BigPow(2, 256), math::tt256Val());
  EXPECT_EQ(math::BigPow(7, 0), 1);
  EXPECT_EQ(math::BigPow(7, -3), 1);
  EXPECT_EQ(math::BigPow(-3, 3), -27);
  EXPECT_EQ(math::BigPow(10, 20), mpz_class("100000000000000000000"));

  // 2^255 is the smallest input that reads as negative: 2^255 - 2^256 = -2^255. The last check of
  // this test, 2^255 - 1, is the largest that stays as it is.
  EXPECT_EQ(math::S256(Pow2(255)), -Pow2(255));
  EXPECT_EQ(math::S256(Pow2(256) - 1), -1);
  EXPECT_EQ(math::S256(5), 5);
  EXPECT_EQ(math::S256(-5), -5);
  EXPECT_EQ(math::S256(Pow2(255) - 1), Pow2(255) - 1);
}

TEST(Math, ExpModulo2To256) {
  // 2^256 wraps to 0, and so does (2^255)^2 = 2^510. The base -1 counts as 2^256 - 1, whose cube
  // is again 2^256 - 1; 0^0 gives 1.
  const struct {
    mpz_class base, exp, want;
  } cases[] = {
      {2, 256, 0}, {3, 0, 1}, {Pow2(255), 2, 0}, {2, 255, Pow2(255)}, {-1, 3, Pow2(256) - 1},
      {-2, 2, 4},  {0, 0, 1},
  };
  for (const auto& c : cases) {
    // Exp overwrites its base, so it gets a copy and the table row stays intact for the failure
    // text.
    mpz_class base = c.base;
    EXPECT_EQ(math::Exp(base, c.exp), c.want) << c.base << "^" << c.exp;
  }
  // Random cases against GMP's own modular power of the two's complement base.
  gmp_randclass rnd(gmp_randinit_default);
  // The fixed seed repeats the same 200 cases on every run.
  rnd.seed(42);
  const mpz_class mod = Pow2(256);
  for (int i = 0; i < 200; ++i) {
    // Ranges from -2^299 to 2^299 - 1, which covers both signs and bases wider than 256 bits.
    mpz_class base = rnd.get_z_bits(300) - Pow2(299);
    // Every third exponent has at most 8 bits and so fits one word; the others have up to 200 bits
    // and can span several.
    mpz_class exp = rnd.get_z_bits(i % 3 == 0 ? 8 : 200);
    mpz_class want, b = base % mod;
    // GMP's % truncates toward zero, so a negative base leaves a negative remainder. Adding the
    // modulus gives the two's complement residue, as -1 becomes 2^256 - 1.
    if (b < 0) b += mod;
    mpz_powm(want.get_mpz_t(), b.get_mpz_t(), exp.get_mpz_t(), mod.get_mpz_t());
    mpz_class work = base;
    EXPECT_EQ(math::Exp(work, exp), want) << base << "^" << exp;
    // The base is left holding its last square: base^(2^(64 * words)) mod 2^256.
    if (exp != 0) {
      // Exp squares once per bit of each whole word, leading zeros included. An 8-bit exponent
      // fills one 64-bit word, so 64 squarings leave base^(2^64).
      mpz_class sq, e = Pow2(64 * mpz_size(exp.get_mpz_t()));
      mpz_powm(sq.get_mpz_t(), b.get_mpz_t(), e.get_mpz_t(), mod.get_mpz_t());
      EXPECT_EQ(work, sq);
    } else {
      // A zero exponent has no words, so no squaring happens and the base is not even reduced
      // modulo 2^256.
      EXPECT_EQ(work, base);
    }
  }
}

TEST(Math, ReadBitsAndPaddedBigBytes) {
  std::vector<uint8_t> one(1, 0xee);
  // Only the lowest byte fits into a one-byte buffer; 0x01 is dropped.
  math::ReadBits(0x0102, one);
  EXPECT_EQ(one, Bytes({0x02}));
  std::vector<uint8_t> four(4, 0xee);
  // The 0xee filler shows that the positions in front of the magnitude are not cleared.
  math::ReadBits(0x0102, four);
  EXPECT_EQ(four, Bytes({0xee, 0xee, 0x01, 0x02}));

  std::vector<uint8_t> want1(32, 0);
  want1[31] = 1;
  EXPECT_EQ(math::PaddedBigBytes(1, 32), want1);
  // Bit length 256 / 8 = 32 reaches the size, so the plain magnitude is returned, already 32 bytes
  // long.
  EXPECT_EQ(math::PaddedBigBytes(Pow2(256) - 1, 32), std::vector<uint8_t>(32, 0xff));
  // 2^264 has 265 bits, and 265 / 8 = 33 is at least 32, so the whole magnitude comes back: a 1
  // followed by 33 zero bytes, not cut to 32.
  std::vector<uint8_t> want264(34, 0);
  want264[0] = 1;
  EXPECT_EQ(math::PaddedBigBytes(Pow2(264), 32), want264);
  EXPECT_EQ(math::PaddedBigBytes(0, 0), std::vector<uint8_t>{});
  EXPECT_EQ(math::PaddedBigBytes(0, 3), std::vector<uint8_t>(3, 0));
  // The sign is dropped, and 9 bits / 8 = 1 is below 3, so one zero byte goes in front.
  EXPECT_EQ(math::PaddedBigBytes(-0x0102, 3), Bytes({0, 1, 2}));
}

TEST(Result, CodesAndCopies) {
  EXPECT_TRUE(OK().IsOK());
  EXPECT_FALSE(OK().IsError());
  // Compares the pointers, not the contents: each call hands out the same map.
  EXPECT_EQ(OK().Info, OK().Info);
  ASSERT_NE(OK().Info, nullptr);
  EXPECT_TRUE(OK().Info->empty());

  Result undecided = OK().WithErrorCode(kCodeUndecided);
  EXPECT_TRUE(undecided.IsUndecided());
  EXPECT_TRUE(undecided.IsError());
  EXPECT_FALSE(undecided.IsOK());
  EXPECT_EQ(undecided.Info, OK().Info);  // copies share the map

  Result r = Result::Errorf("bad height {}", 12);
  EXPECT_EQ(r.Code, 100000);
  EXPECT_TRUE(r.IsError());
  EXPECT_NE(r.Info, OK().Info);
  EXPECT_EQ(r.String(), "Result{code:100000, message:bad height 12}");
  (*r.Info)["peer"] = std::string("p1");
  // The copy is taken after "peer" was written and reaches it through the shared map, while r
  // keeps its own message.
  Result more = r.WithMessage("; again");
  EXPECT_EQ(more.Message, "bad height 12; again");
  EXPECT_EQ(std::any_cast<std::string>(more.Info->at("peer")), "p1");
  EXPECT_EQ(r.Message, "bad height 12");

  Result a = Result::New(7, "a");
  EXPECT_EQ(a.WithMessage("b").Message, "ab");
  EXPECT_EQ(a.WithErrorCode(9).Message, "a");
  EXPECT_EQ(fmt::format("{}", a.WithErrorCode(9)), "Result{code:9, message:a}");
}

TEST(Parallel, RunsAllTasksAtOnceAndWaits) {
  EXPECT_TRUE(Parallel({}));  // returns at once
  // Three tasks that can only finish when all three run at the same time.
  std::atomic<int> arrived{0};
  std::atomic<int> done{0};
  std::vector<std::function<void()>> tasks;
  for (int i = 0; i < 3; ++i) {
    // Capturing the counters by reference works because Parallel returns only after the started
    // tasks have ended.
    tasks.push_back([&] {
      arrived.fetch_add(1);
      // The deadline turns a sequential run into a failure instead of a hang: the first two tasks
      // would time out, only the third would see 3 arrivals, and done would be 1.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (arrived.load() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      if (arrived.load() == 3) done.fetch_add(1);
    });
  }
  EXPECT_TRUE(Parallel(tasks));
  EXPECT_EQ(done.load(), 3);
  // Each task keeps its own error, read after Parallel returns.
  std::string first, second;
  // Each task writes a string of its own and both are read after the wait, so no lock is needed.
  EXPECT_TRUE(Parallel({[&] { first = "send failed"; }, [&] { second = ""; }}));
  EXPECT_EQ(first, "send failed");
  EXPECT_EQ(second, "");
}

}  // namespace
}  // namespace corvex::common
