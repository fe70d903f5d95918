// Crash safety of commit and pruning: a writer process keeps committing new versions of
// a trie into LevelDB and pruning the version before, and is killed with SIGKILL at many
// moments. After each kill the store must open and the last root the writer reported
// committed must read whole: every node there, every node matching its hash, every
// value. The writer is this test binary run again with only TrieCrashChild selected;
// CORVEX_TRIE_CRASH_DIR names the store, CORVEX_TRIE_CRASH_ROOT the root to go on from
// and CORVEX_TRIE_CRASH_SEED the round.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "chain/store/trie/node_database_test_util.h"
#include "platform/testkit/child_process.h"

namespace corvex::trie {
namespace {

using testutil::Bytes;

constexpr const char* kDirVar = "CORVEX_TRIE_CRASH_DIR";
constexpr const char* kRootVar = "CORVEX_TRIE_CRASH_ROOT";
constexpr const char* kSeedVar = "CORVEX_TRIE_CRASH_SEED";

void Report(const std::string& line) {
  std::string l = line + "\n";
  if (write(1, l.data(), l.size()) != static_cast<ssize_t>(l.size())) _exit(2);
}

TEST(TrieCrashChild, CommitAndPruneUntilKilled) {
  const char* dir = std::getenv(kDirVar);
  if (dir == nullptr) GTEST_SKIP() << "run by TrieCrash only";
  auto disk = testutil::OpenLdb(dir);
  ASSERT_TRUE(disk);
  auto db = std::make_shared<Database>(disk.get());
  common::Hash root = common::HexToHash(std::getenv(kRootVar));
  auto t = Trie::New(root, db);
  ASSERT_TRUE(t) << t.error().message();
  std::mt19937 rng(static_cast<uint32_t>(std::atoi(std::getenv(kSeedVar))));
  for (int version = 0;; ++version) {
    // A few hundred values changed or added per version: each commit spans several
    // batches.
    for (int i = 0; i < 400; ++i) {
      Bytes k(3), v(60 + rng() % 120);
      for (auto& b : k) b = static_cast<uint8_t>(rng());
      for (auto& b : v) b = static_cast<uint8_t>(rng());
      ASSERT_TRUE(t->TryUpdate(k, v));
    }
    auto next = t->Commit(nullptr);
    ASSERT_TRUE(next);
    Report("committing");
    ASSERT_TRUE(db->Commit(*next, false));
    Report(fmt::format("committed {:x}", *next));
    if (root != emptyRoot) {
      auto old = Trie::New(root, db);
      ASSERT_TRUE(old);
      ASSERT_TRUE(old->Prune(nullptr));
    }
    root = *next;
  }
}

// Reads the writer's reports until `more` new commits were reported and the next one has
// begun; false when nothing came within 60 seconds or the writer ended.
bool AwaitReports(testkit::ChildProcess& writer, int more, std::string* last) {
  bool begun = false;
  while (more > 0 || !begun) {
    auto line = writer.ReadLine(std::chrono::seconds(60));
    if (!line) return false;
    if (line->rfind("committed ", 0) == 0) {
      *last = line->substr(10);
      --more;
    } else if (*line == "committing") {
      begun = more == 0;
    }
  }
  return true;
}

TEST(TrieCrash, KilledWriterLeavesTheLastCommittedRootWhole) {
  corvex::testkit::TempDir dir;
  std::string dirVar = std::string(kDirVar) + "=" + dir.str();
  std::string last = fmt::format("{:x}", emptyRoot);
  std::mt19937 rng(11);
  int versions = 0, insideCommit = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testkit::ChildProcess writer({.argv = {"/proc/self/exe", "--gtest_filter=TrieCrashChild.*"},
                                  .env = {dirVar, std::string(kRootVar) + "=" + last,
                                          std::string(kSeedVar) + "=" + std::to_string(round)}});
    ASSERT_TRUE(writer.started());
    const int more = 1 + round % 3;
    bool ok = AwaitReports(writer, more, &last);
    // Then at some moment of that commit (a few milliseconds long), or just after it.
    usleep(static_cast<useconds_t>(rng() % 30000));
    writer.Signal(SIGKILL);
    writer.Wait();
    // Reports written before the kill that were not read yet: the commit may have ended
    // (and the pruning of the version before begun), so its root is the last one.
    bool ended = false;
    while (auto line = writer.ReadLine(std::chrono::seconds(60))) {
      if (line->rfind("committed ", 0) == 0) {
        last = line->substr(10);
        ended = true;
      }
    }
    if (!ended) ++insideCommit;
    ASSERT_TRUE(ok) << "no report from the writer within 60 s";
    versions += more;

    auto disk = testutil::OpenLdb(dir.str());
    ASSERT_TRUE(disk) << "the store does not open after the kill";
    auto db = std::make_shared<Database>(disk.get());
    common::Hash root = common::HexToHash(last);
    auto t = Trie::New(root, db);
    ASSERT_TRUE(t) << "the last committed root is gone: " << t.error().message();
    testutil::Walk w = testutil::WalkAll(*t);
    ASSERT_TRUE(w.err.ok()) << "the last committed root is not whole: " << w.err.message();
    EXPECT_GE(w.leaves.size(), 400u);
    for (const Bytes& h : w.hashes) {
      auto enc = disk->Get(h);
      ASSERT_TRUE(enc);
      EXPECT_EQ(makeHashNode(*enc).Bytes(), h) << "a node does not match its hash";
    }
  }
  EXPECT_GE(versions, 10);
  // The rest came during the pruning of the version before.
  EXPECT_GE(insideCommit, 1) << "no kill came inside a commit";
  RecordProperty("kills_inside_commit", insideCommit);
}

}  // namespace
}  // namespace corvex::trie
