/*
 * Pins down the bookkeeper through its public calls alone: which fields tell votes apart, when a
 * count grows, and when a record leaves by age or for lack of room. Vote and BlockHash build small
 * distinct votes, and FakeClock supplies the time wherever ages matter, so no test has to sleep.
 * Expected counts run one behind the number of Record calls, because the first call only makes the
 * record. HasSeen is therefore what separates a vote recorded once from one never recorded, since
 * both count 0.
 */
#include "chain/consensus/ostrel_vote_bookkeeper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace corvex::consensus {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// Time moves only through Advance. The function from Fn captures this, so the clock must stay in
// place and outlive the bookkeeper holding it; declaring it before the book ensures that.
class FakeClock {
 public:
  OstrelVoteBookkeeper::Clock Fn() {
    return [this] { return now_; };
  }
  void Advance(steady_clock::duration d) { now_ += d; }

 private:
  steady_clock::time_point now_{seconds(1'000'000)};
};

// Byte i is first + i modulo 256, so two different first values differ in every byte: 0x10 gives
// 10 to 2f, while 0xf0 passes ff and ends at 0f.
common::Hash BlockHash(uint8_t first) {
  common::Hash h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(first + i);
  return h;
}

// Only the last address byte is set and the signature keeps its default, so voter and block alone
// decide whether two of these votes share a record.
core::OstrelVote Vote(uint8_t voter, uint8_t block, uint64_t height = 1201, int64_t ts = 1) {
  core::OstrelVote v;
  v.Address[19] = voter;
  v.Block = BlockHash(block);
  v.Height = height;
  v.Timestamp = mpz_class(ts);
  return v;
}

TEST(OstrelVoteBookkeeper, KeyIsKeccakOfAddressAndDecimalHashBytes) {
  // Digests from ethers' keccak256 over the texts, address in its EIP-55 form:
  //   "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed:[1 8 15 ... 218]"  (byte i = 7i + 1)
  //   "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed:[1 2 0 252 ... 224]"
  core::OstrelVote v;
  // The input is lower case but the digested text is in EIP-55 form, so a match also proves that
  // the checksum casing is applied.
  v.Address = common::HexToAddress("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed");
  for (size_t i = 0; i < 32; ++i) v.Block[i] = static_cast<uint8_t>(7 * i + 1);
  EXPECT_EQ(GetVoteHash(v), "7ba51ffa175ae8ea39a3d8327fa0fe5f32d959bfd7b38a6640d65b804b56b51a");

  // Mixes one-digit bytes, a zero among them, with three-digit ones, so padding the decimals would
  // change the digest.
  v.Block[0] = 1;
  v.Block[1] = 2;
  v.Block[2] = 0;
  for (size_t i = 3; i < 32; ++i) v.Block[i] = static_cast<uint8_t>(255 - i);
  EXPECT_EQ(GetVoteHash(v), "1b71f7ddaaf253ad5cf764f764253eb61cb4b667faba5966db05f629c3860522");

  // Height, timestamp and signature take no part.
  core::OstrelVote other = v;
  other.Height = 99;
  other.Timestamp = mpz_class(12345);
  other.Signature = crypto::bls::Signature();
  EXPECT_EQ(GetVoteHash(other), GetVoteHash(v));
}

// Each step advances the fake clock, then records the vote or asks for its count.
TEST(OstrelVoteBookkeeper, CountsAndExpiryOnTheClock) {
  // Rows build on each other: changing one advance shifts every later age. Vote 1 is first
  // recorded at 0 s and vote 2 at 590 s. At 1200 s vote 1's age is not yet greater than the
  // lifetime, so it stays; at 1201 s it goes, while vote 2 is only 611 s old.
  enum Op { kRecord, kCount, kSeen };
  struct Step {
    const char* what;
    int advanceSeconds;
    Op op;
    core::OstrelVote vote;
    uint64_t want;  // count, or 1/0 for seen
  } steps[] = {
      {"never recorded", 0, kCount, Vote(1, 0x10), 0},
      {"never recorded, not seen", 0, kSeen, Vote(1, 0x10), 0},
      {"first record", 0, kRecord, Vote(1, 0x10), 0},
      {"count after one record", 0, kCount, Vote(1, 0x10), 0},
      {"seen after one record", 0, kSeen, Vote(1, 0x10), 1},
      {"second record", 0, kRecord, Vote(1, 0x10), 0},
      {"count after two", 0, kCount, Vote(1, 0x10), 1},
      {"same voter and block, other height and time", 10, kRecord, Vote(1, 0x10, 1301, 99), 0},
      {"shares the record", 0, kCount, Vote(1, 0x10), 2},
      {"same voter, other block", 0, kCount, Vote(1, 0x11), 0},
      {"other voter, same block", 0, kSeen, Vote(2, 0x10), 0},
      {"a second vote, 590 s after the first", 580, kRecord, Vote(2, 0x10), 0},
      {"second vote counted", 0, kRecord, Vote(2, 0x10), 0},
      {"first vote at 1200 s still counted", 610, kCount, Vote(1, 0x10), 2},
      {"a later record renews nothing", 0, kRecord, Vote(1, 0x10), 0},
      {"first vote at 1201 s is gone", 1, kCount, Vote(1, 0x10), 0},
      {"and no longer seen", 0, kSeen, Vote(1, 0x10), 0},
      {"the younger vote stays", 0, kCount, Vote(2, 0x10), 1},
      {"first vote counted afresh", 0, kRecord, Vote(1, 0x10), 0},
      {"from nothing", 0, kCount, Vote(1, 0x10), 0},
      {"the second vote at 1201 s", 610, kSeen, Vote(2, 0x10), 0},
      {"the renewed first vote lives on", 0, kSeen, Vote(1, 0x10), 1},
  };
  FakeClock clock;
  OstrelVoteBookkeeper book(kDefaultMaxNumOstrelVotes, clock.Fn());
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    clock.Advance(seconds(s.advanceSeconds));
    switch (s.op) {
      case kRecord:
        // The row's want is not read here, since Record returns true for new and known votes
        // alike.
        EXPECT_TRUE(book.Record(s.vote));
        break;
      case kCount:
        EXPECT_EQ(book.ReceiveCount(s.vote), s.want);
        break;
      case kSeen:
        EXPECT_EQ(book.HasSeen(s.vote), s.want == 1);
        break;
    }
  }
}

TEST(OstrelVoteBookkeeper, TwelveRecordsCountEleven) {
  OstrelVoteBookkeeper book;
  core::OstrelVote v = Vote(7, 0x70);
  for (int i = 1; i <= 12; ++i) {
    book.Record(v);
    // The first pass expects 0 and the twelfth 11, so reading the count must not itself count as a
    // reception.
    EXPECT_EQ(book.ReceiveCount(v), uint64_t(i - 1)) << "after " << i << " records";
  }
}

// A voter's signature on a block is one value, so copies with another signature are
// other votes: twelve forged copies leave the genuine vote's count untouched.
TEST(OstrelVoteBookkeeper, CopiesWithAnotherSignatureCountApart) {
  OstrelVoteBookkeeper book;
  auto signedBy = [](uint8_t seed) {
    core::OstrelVote v = Vote(7, 0x71);
    bls12381::Scalar k;
    // Seeds 1 and 2 make different secret keys, hence different signatures over the same block.
    k.w[0] = seed;
    const crypto::bls::SecretKey sk(k);
    v.Signature = sk.Sign(core::OstrelSignBytes(v.Block));
    return v;
  };
  const core::OstrelVote genuine = signedBy(1), forged = signedBy(2);
  // The first forged copy makes the record and the other eleven raise it to 11.
  for (int i = 0; i < 12; ++i) book.Record(forged);
  EXPECT_EQ(book.ReceiveCount(forged), 11u);
  EXPECT_FALSE(book.HasSeen(genuine));
  EXPECT_EQ(book.ReceiveCount(genuine), 0u);
  book.Record(genuine);
  book.Record(genuine);
  EXPECT_EQ(book.ReceiveCount(genuine), 1u);
  core::OstrelVote restamped = genuine;
  restamped.Timestamp = mpz_class(999);
  restamped.Height = 1301;
  EXPECT_EQ(book.ReceiveCount(restamped), 1u) << "height and timestamp still play no part";
  EXPECT_EQ(GetVoteHash(genuine), GetVoteHash(forged)) << "the name is by voter and block";
}

TEST(OstrelVoteBookkeeper, AFullBookEvictsTheOldestEvenWhenFresh) {
  FakeClock clock;
  OstrelVoteBookkeeper book(3, clock.Fn());
  for (uint8_t voter = 1; voter <= 3; ++voter) {
    // Voters 1, 2 and 3 enter at 0, 1 and 2 s, far inside the lifetime, so a vote missing later
    // was evicted for room, not for age.
    book.Record(Vote(voter, 0x20));
    clock.Advance(seconds(1));
  }
  // Counting an existing vote again needs no room.
  book.Record(Vote(1, 0x20));
  for (uint8_t voter = 1; voter <= 3; ++voter) EXPECT_TRUE(book.HasSeen(Vote(voter, 0x20)));

  book.Record(Vote(4, 0x20));
  EXPECT_FALSE(book.HasSeen(Vote(1, 0x20))) << "the oldest goes, its later count no matter";
  EXPECT_TRUE(book.HasSeen(Vote(2, 0x20)));
  EXPECT_TRUE(book.HasSeen(Vote(3, 0x20)));
  EXPECT_TRUE(book.HasSeen(Vote(4, 0x20)));

  // The book holds voters 2, 3 and 4 at this point, so voter 2 is the next to go.
  book.Record(Vote(5, 0x20));
  EXPECT_FALSE(book.HasSeen(Vote(2, 0x20)));
  EXPECT_TRUE(book.HasSeen(Vote(5, 0x20)));
}

TEST(OstrelVoteBookkeeper, ConcurrentRecordsAreAllCounted) {
  OstrelVoteBookkeeper book;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;  // distinct block bytes per thread
  {
    // Leaving the inner block destroys the vector, and each jthread joins in its destructor, so
    // every Record has finished before the counts are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop keeps changing it while the threads run.
      threads.emplace_back([&book, t] {
        for (int i = 0; i < kPerThread; ++i) {
          book.Record(Vote(9, 0x90));
          book.Record(Vote(static_cast<uint8_t>(10 + t), static_cast<uint8_t>(i)));
        }
      });
    }
  }
  // 4 x 200 = 800 calls for the shared vote give 799; a lost update would leave less.
  EXPECT_EQ(book.ReceiveCount(Vote(9, 0x90)), uint64_t(kThreads * kPerThread - 1));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(book.ReceiveCount(Vote(static_cast<uint8_t>(10 + t), 17)), 0u);
    // A count of 0 would also fit a lost vote, so this check is needed to show that it was
    // recorded.
    EXPECT_TRUE(book.HasSeen(Vote(static_cast<uint8_t>(10 + t), 17)));
  }
}

}  // namespace
}  // namespace corvex::consensus
