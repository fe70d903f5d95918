// The rows of the hostile-peer table for what the chain node takes from its peers: blocks
// that would steer its tip or fill its store, and forged copies of another node's vote.
// The table itself, and what every row keeps, are in hostile_peer_test_util.h.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "chain/common/address.h"
#include "tests/hostile/chain/attacks.h"
#include "tests/hostile/chain/data_attacks.h"
#include "tests/ombrel/hostile_peer_test_util.h"

namespace corvex::ombrel_test {
namespace {

namespace hc = corvex::hostile::chain;
using ::testing::HasSubstr;
using ::testing::Not;

// The bytes under a folder.
uint64_t FolderBytes(const std::filesystem::path& dir) {
  // Sums the sizes of the regular files at every depth. A folder that can't be opened gives 0, and
  // an error during the walk ends it with the sum so far, so neither throws.
  uint64_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Kept apart from ec, which ends the loop: an entry whose type can't be read is left out and
    // the walk goes on.
    std::error_code sizeErr;
    if (it->is_regular_file(sizeErr)) n += it->file_size(sizeErr);
  }
  return n;
}

// A row's attack: fn on the target for the row's time, its message count kept in *sent.
std::function<void(Attacker&)> Running(const hc::AttackFn& fn, std::atomic<uint64_t>* sent) {
  // fn is captured by copy because the returned function outlives this call's reference; sent is a
  // bare pointer, so the caller's counter must live until the row is over.
  return [fn, sent](Attacker& a) {
    auto r = fn(sync::Context(), AttackOn(a.target));
    // The assertion leaves only this lambda, so after a failed attack *sent keeps its old value, 0
    // in the rows here.
    ASSERT_TRUE(r) << r.error().message();
    *sent = r->messages;
  };
}

TEST_F(HostilePeerTable, ForgedTipsFarAheadOfTheChain) {
  std::atomic<uint64_t> sent{0};
  // Unsigned and tampered blocks go between the signed ones.
  RunRow({.sends = "blocks from height 10^15 on, signed by the sender, stamped now, for 4 s",
          .bound = "none becomes the tip: the honest node's blocks are not dropped as old, its "
                   "vote is forwarded",
          .attack = Running(hc::ForgeTips, &sent),
          .after = [&](Attacker&) {
            EXPECT_GT(sent.load(), 100u) << "the forger sent hardly anything";
            const std::string log = net().target().Log();
            // The 13 digits are matched as the start of a longer number: any tip from 10^15 to
            // 10^15 + 999, such as 1000000000000057, contains them.
            EXPECT_THAT(log, Not(HasSubstr("Ignore old block: tipHeight = 1000000000000")))
                << "a forged block became the tip";
            // Shows that forged blocks reached the target's checks; without it the row could pass
            // with none delivered.
            EXPECT_THAT(log, HasSubstr("Dropped a block or vote that failed its checks"));
          }});
}

TEST_F(HostilePeerTable, CheckpointBlocksWithLargeTransactions) {
  const auto db = net().target().dir / "db";
  // Measured before the row starts, since the bound is on growth and not on the store's total
  // size.
  const uint64_t before = FolderBytes(db);
  std::atomic<uint64_t> sent{0};
  RunRow({.sends = "checkpoint blocks far ahead of the chain, each signed by the sender and "
                   "holding one transaction of 500 KiB, a new height each, for 4 s",
          .bound = "the target's store grows by less than 1 MiB (each block used to add its "
                   "size: 51 MB for 100 of them)",
          .attack = Running(hc::FillStore, &sent),
          .after = [&](Attacker&) {
            EXPECT_GE(sent.load(), 10u) << "the attacker got hardly a block out";
            const uint64_t after = FolderBytes(db);
            // Ten blocks of 500 KiB are 5,120,000 bytes against a bound of 1,048,576, so even
            // three of them stored whole would fail. Adding the bound to before, not subtracting
            // before from after, avoids unsigned wraparound if the store shrinks.
            EXPECT_LT(after, before + (1u << 20))
                << "the store grew from " << before << " to " << after << " bytes after "
                << sent.load() << " blocks of 500 KiB";
          }});
}

TEST_F(HostilePeerTable, ForgedCopiesOfTheHonestNodesVote) {
  const common::Address honest = common::HexToAddress(net().honestID());
  // Filled by the attack and read by the check after it, so it is declared outside both lambdas.
  hc::ForgeryReport seen;
  RunRow({.sends = "for each vote of the honest node the target forwards, 24 copies of it under "
                   "two forged signatures (valid points, other keys), for 10 s",
          .bound = "the honest vote's forwards are not used up: the target still forwards its "
                   "later rounds after the copies",
          .attack =
              [&](Attacker& a) {
                // Running isn't used here: this attack also needs the honest address, sets its own
                // duration and gives back a report, not just a message count.
                auto o = AttackOn(a.target, std::chrono::seconds(10));
                auto r = hc::ForgeVoteCopies(sync::Context(), o, honest);
                ASSERT_TRUE(r) << r.error().message();
                seen = *r;
              },
          .after =
              [&](Attacker&) {
                // 24 is the number of copies made for one vote, so this asks for at least one full
                // round of forging.
                EXPECT_GE(seen.forgeries, 24u) << "the forger never saw the honest vote";
                EXPECT_GE(seen.forgedAfter, 2u)
                    << "after the forgeries the target forwarded " << seen.forgedAfter
                    << " more rounds of the honest vote (" << seen.votesSeen << " in all)";
              }});
}

}  // namespace
}  // namespace corvex::ombrel_test
