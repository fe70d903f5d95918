// Crash safety of password changes. A writer process changes the wallet password back
// and forth and is killed with SIGKILL; afterwards the wallet must open with the old or
// the new password and give back the same mnemonic and address. Two kinds of kill:
// before the n-th write reaches the store (every point between two writes, exactly),
// and at arbitrary moments while a change runs. The writer is this test binary run again
// with only WalletCrashChild selected and the store's folder in CORVEX_WALLET_CRASH_DIR.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "chain/store/database/forwarding_test_util.h"
#include "chain/wallet/wallet_test_util.h"
#include "platform/testkit/child_process.h"

namespace corvex::wallet {
namespace {

constexpr const char* kDirVar = "CORVEX_WALLET_CRASH_DIR";
constexpr const char* kKillAtVar = "CORVEX_WALLET_CRASH_KILL_AT_WRITE";
const char* const kPasswords[2] = {"even password", "odd password"};

Wallet::Options ChildOptions() {
  Wallet::Options o;
  o.cost.N = 1 << 12;
  return o;
}

// Forwards to the store and kills the process just before the n-th write (a put or a
// batch) would reach it.
class KillingDatabase : public database::testutil::ForwardingDatabase {
 public:
  KillingDatabase(database::Database* db, int killAt) : ForwardingDatabase(db), killAt_(killAt) {}
  void BeforeWrite() {
    if (++writes_ == killAt_) raise(SIGKILL);
  }
  Status Delete(database::Key k) override {
    BeforeWrite();
    return real_->Delete(k);
  }
  Status Put(database::Key k, std::span<const uint8_t> v) override {
    BeforeWrite();
    return real_->Put(k, v);
  }
  std::unique_ptr<database::Batch> NewBatch() override {
    return std::make_unique<KillingBatch>(this, real_->NewBatch());
  }

 private:
  class KillingBatch : public database::testutil::ForwardingBatch {
   public:
    KillingBatch(KillingDatabase* owner, std::unique_ptr<database::Batch> b)
        : ForwardingBatch(std::move(b)), owner_(owner) {}
    Status Write() override {
      owner_->BeforeWrite();
      return real_->Write();
    }

   private:
    KillingDatabase* owner_;
  };

  int killAt_;
  int writes_ = 0;
};

TEST(WalletCrashChild, ChangePasswordUntilKilled) {
  const char* dir = std::getenv(kDirVar);
  if (dir == nullptr) GTEST_SKIP() << "run by WalletCrash only";
  const char* killAt = std::getenv(kKillAtVar);
  auto db = testutil::OpenStore(dir);
  ASSERT_TRUE(db);
  KillingDatabase killing(db.get(), killAt ? std::atoi(killAt) : 0);
  Wallet w(&killing, ChildOptions());
  int from = w.CheckPassword(kPasswords[0]) ? 0 : 1;
  for (int i = 0; i < 1000000; ++i) {
    ASSERT_TRUE(w.SetPassword(kPasswords[from], kPasswords[1 - from]));
    from = 1 - from;
    std::string line = "changed to " + std::to_string(from) + "\n";
    if (write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(2);
  }
}

// The writer, on the store in dir, killed before write killAt (0: never).
std::unique_ptr<corvex::testkit::ChildProcess> Spawn(const std::string& dir, int killAt) {
  return std::make_unique<corvex::testkit::ChildProcess>(corvex::testkit::ChildProcess::Options{
      .argv = {"/proc/self/exe", "--gtest_filter=WalletCrashChild.*"},
      .env = {std::string(kDirVar) + "=" + dir,
              std::string(kKillAtVar) + "=" + std::to_string(killAt)}});
}

// Reads the writer's reports until `more` came; false when none came within 60 seconds
// or the writer ended first.
bool AwaitReports(corvex::testkit::ChildProcess& writer, int more) {
  while (more > 0) {
    auto line = writer.ReadLine(std::chrono::seconds(60));
    if (!line) return false;
    if (line->rfind("changed", 0) == 0) --more;
  }
  return true;
}

// Which password opens the wallet now (-1: neither), checking that the mnemonic and
// the address are the ones the wallet started with.
int OpensWith(const std::string& dir, const std::string& mnemonic, const common::Address& a) {
  auto db = testutil::OpenStore(dir);
  if (!db) return -1;
  Wallet w(db.get(), ChildOptions());
  int which = -1;
  for (int i = 0; i < 2; ++i) {
    if (!w.CheckPassword(kPasswords[i])) continue;
    EXPECT_EQ(which, -1) << "both passwords open the wallet";
    which = i;
    auto m = w.GetMnemonic(kPasswords[i]);
    EXPECT_TRUE(m && *m == mnemonic) << "the mnemonic changed";
  }
  EXPECT_EQ(w.GetAddress(), a);
  db->Close();
  return which;
}

void Prepare(const std::string& dir, std::string* mnemonic, common::Address* a) {
  auto db = testutil::OpenStore(dir);
  ASSERT_TRUE(db);
  Wallet w(db.get(), ChildOptions());
  ASSERT_TRUE(w.SetPassword("", kPasswords[0]));
  *a = w.GetAddress();
  *mnemonic = *w.GetMnemonic(kPasswords[0]);
  db->Close();
}

TEST(WalletCrash, KillBeforeEachWriteLeavesTheLastCompletedChange) {
  corvex::testkit::TempDir dir;
  std::string mnemonic;
  common::Address a;
  ASSERT_NO_FATAL_FAILURE(Prepare(dir.str(), &mnemonic, &a));
  int expected = 0;
  for (int killAt = 1; killAt <= 4; ++killAt) {
    SCOPED_TRACE("killed before write " + std::to_string(killAt));
    auto writer = Spawn(dir.str(), killAt);
    ASSERT_TRUE(writer->started());
    // The writer reports killAt - 1 changes, then dies at the next write.
    bool ok = AwaitReports(*writer, killAt - 1);
    int status = writer->Wait();
    ASSERT_TRUE(ok) << "the writer did not report its changes";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    // Each round starts from what the last one left and completes killAt - 1 changes.
    expected = (expected + killAt - 1) % 2;
    EXPECT_EQ(OpensWith(dir.str(), mnemonic, a), expected);
  }
}

TEST(WalletCrash, KillDuringAChangeLeavesTheOldOrTheNewPassword) {
  corvex::testkit::TempDir dir;
  std::string mnemonic;
  common::Address a;
  ASSERT_NO_FATAL_FAILURE(Prepare(dir.str(), &mnemonic, &a));
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto writer = Spawn(dir.str(), 0);
    ASSERT_TRUE(writer->started());
    bool ok = AwaitReports(*writer, 1 + round % 3);
    // A varying moment inside the next change; only where the kill lands depends on it.
    std::this_thread::sleep_for(std::chrono::microseconds(997 * round));
    writer->Signal(SIGKILL);
    writer->Wait();
    ASSERT_TRUE(ok) << "no report from the writer within 60 s";
    EXPECT_NE(OpensWith(dir.str(), mnemonic, a), -1) << "neither password opens the wallet";
  }
}

}  // namespace
}  // namespace corvex::wallet
