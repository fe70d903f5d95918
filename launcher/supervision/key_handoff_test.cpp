/*
 * Runs the hand-off against a FlarnWalletDouble, whose answers and failures each test sets, and
 * then inspects a temporary folder on disk. Successful runs end in ExpectOnlyKeyFile, which checks
 * the file's name, the modes and that the key decrypts to the double's own. Where the hand-off has
 * to keep asking, the test's thread is blocked inside ExportFlarnKeystore, so a second thread
 * waits for enough calls to arrive and then repairs the answer or cancels the context. The last
 * tests call the answer readers and RemoveAllFiles directly, without a Flarn.
 */
#include "launcher/supervision/key_handoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "chain/wallet/softwallet/keystore/keystore.h"
#include "launcher/supervision/flarn_wallet_double_test_util.h"
#include "launcher/supervision/http_stub_test_util.h"
#include "platform/testkit/testkit.h"

namespace corvex::launcher::supervision {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::testutil::FlarnWalletDouble;
using testkit::FileMode;
using testkit::TempDir;

constexpr const char* kPassword = "node pass";

HandoffSettings Settings(const FlarnWalletDouble& flarn) {
  // The 20 ms interval replaces the default of one second, so tests that need several rounds of
  // asking stay short.
  return {.endpoint = flarn.url(), .node_password = kPassword, .retry_interval = 20ms};
}

// Sorted, because directory_iterator gives no fixed order. Hidden files are listed too, but
// subfolders are not entered.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The only file of `folder` decrypts with the node password to Flarn's key.
void ExpectOnlyKeyFile(const fs::path& folder, const FlarnWalletDouble& flarn) {
  // Dropping the first two characters removes "0x": the file is named by the bare 40 digits.
  const std::string name = flarn.address().substr(2);
  EXPECT_EQ(Entries(folder), std::vector<std::string>{name});
  EXPECT_EQ(FileMode(folder), 0700u) << "key folder mode";
  EXPECT_EQ(FileMode(folder / name), 0600u) << "key file mode";
  auto key = keystore::DecryptKey(testkit::ReadFile(folder / name), kPassword);
  // ASSERT rather than EXPECT, since the next line dereferences key; it leaves only this helper,
  // not the calling test.
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(testkit::BytesToHex(key->PrivateKey.ToBytes()), flarn.hex_key());
}

TEST(ExportFlarnKeystore, EmptiesAnExistingFolderAndLeavesOnlyTheKeyFile) {
  FlarnWalletDouble flarn;
  TempDir dir;
  const fs::path folder = dir.path() / "key" / "encrypted";
  fs::create_directories(folder / "sub" / "deeper");
  // Starting from 0755 makes the 0700 check in ExpectOnlyKeyFile meaningful for a folder that
  // already exists.
  fs::permissions(folder, fs::perms(0755));
  // This name has the same 40-digit form as a real key file, so a stale key must go even when it
  // looks valid.
  testkit::WriteFile(folder / "0123456789012345678901234567890123456789", "old key");
  testkit::WriteFile(folder / ".hidden", "x");
  testkit::WriteFile(folder / "sub" / "deeper" / "f", "x");
  // A link to a folder outside: the link goes, what it points at stays.
  fs::create_directories(dir.path() / "outside");
  testkit::WriteFile(dir.path() / "outside" / "keep", "x");
  fs::create_directory_symlink(dir.path() / "outside", folder / "link");

  // The slash is added here because the hand-off appends the file name directly to this text.
  ASSERT_TRUE(ExportFlarnKeystore(sync::Context(), Settings(flarn), folder.string() + "/"));
  ExpectOnlyKeyFile(folder, flarn);
  EXPECT_TRUE(fs::exists(dir.path() / "outside" / "keep"));
  EXPECT_EQ(flarn.last_keystore_password(), kPassword);
}

TEST(ExportFlarnKeystore, MakesAMissingFolderWithItsParentsPrivate) {
  FlarnWalletDouble flarn;
  TempDir dir;
  const fs::path folder = dir.path() / "a" / "b" / "key" / "encrypted";
  ASSERT_TRUE(ExportFlarnKeystore(sync::Context(), Settings(flarn), folder.string() + "/"));
  ExpectOnlyKeyFile(folder, flarn);
  // Checks the topmost created parent as well, not just the key folder itself.
  EXPECT_EQ(FileMode(dir.path() / "a"), 0700u);
}

TEST(ExportFlarnKeystore, KeepsAskingUntilAccountAndExportBothSucceed) {
  FlarnWalletDouble flarn;
  TempDir dir;
  flarn.SetFailuresBeforeSuccess(3);
  ASSERT_TRUE(ExportFlarnKeystore(sync::Context(), Settings(flarn), dir.str() + "/"));
  // Three failed answers and then a good one make four account calls. The export is asked once,
  // because it waits for a good account answer.
  EXPECT_EQ(flarn.account_calls(), 4);
  EXPECT_EQ(flarn.export_calls(), 1);
  ExpectOnlyKeyFile(dir.path(), flarn);
}

TEST(ExportFlarnKeystore, AnAnswerThatNamesNoAddressIsAFailedCall) {
  // Flarn's answer names the file: anything but "0x" and 40 hex digits is asked again,
  // never written.
  for (std::string bad :
       {"", "0x", "0x1234", "../../../../tmp/evil", "0x../../../../../../tmp/ev",
        "0X0123456789abcdef0123456789abcdef01234567", "0x0123456789abcdef0123456789abcdef0123456g",
        "0x0123456789abcdef0123456789abcdef012345678"}) {
    // The near misses each break one rule: a capital "X" in the prefix, a "g" as the fortieth
    // digit, and 41 digits instead of 40.
    SCOPED_TRACE(bad);
    FlarnWalletDouble flarn;
    TempDir dir;
    const fs::path folder = dir.path() / "k" / "e";
    flarn.SetReplyAddress(bad);
    // The checks must come before the reply address is reset: from then on the hand-off may export
    // the key and create the folder at any moment.
    std::thread fix([&] {
      ASSERT_TRUE(testkit::Eventually([&] { return flarn.account_calls() >= 3; }))
          << "the hand-off stopped asking";
      EXPECT_FALSE(fs::exists(folder)) << "a bad address reached the folder";
      EXPECT_EQ(flarn.export_calls(), 0) << "the key was exported for a bad address";
      flarn.SetReplyAddress(std::nullopt);
    });
    ASSERT_TRUE(ExportFlarnKeystore(sync::Context(), Settings(flarn), folder.string() + "/"));
    fix.join();
    ExpectOnlyKeyFile(folder, flarn);
  }
}

TEST(ExportFlarnKeystore, AMixedCaseAddressNamesTheFileInLowerCase) {
  FlarnWalletDouble flarn;
  TempDir dir;
  std::string upper = flarn.address();
  // Starts after the prefix, because "0X" would be refused as an address; only the digits change
  // case.
  std::transform(upper.begin() + 2, upper.end(), upper.begin() + 2, ::toupper);
  flarn.SetReplyAddress(upper);
  ASSERT_TRUE(ExportFlarnKeystore(sync::Context(), Settings(flarn), dir.str() + "/"));
  ExpectOnlyKeyFile(dir.path(), flarn);
}

TEST(ExportFlarnKeystore, AccountNotOkOrExportRefusedIsAskedAgainUntilCancelled) {
  for (bool refuse_export : {false, true}) {
    SCOPED_TRACE(refuse_export ? "wallet password set" : "account not ok");
    FlarnWalletDouble flarn;
    TempDir dir;
    testkit::WriteFile(dir.path() / "older", "x");
    if (refuse_export) {
      flarn.SetWalletPassword("set by the user");
    } else {
      flarn.SetAccountOk(false);
    }
    auto [ctx, cancel] = sync::WithCancel(sync::Context());
    // The init-capture turns the structured binding into an ordinary variable, as not every
    // compiler lets a lambda capture a binding itself.
    std::thread stop([&, cancel = cancel] {
      EXPECT_TRUE(testkit::Eventually([&] { return flarn.account_calls() >= 3; }));
      cancel();
    });
    auto st = ExportFlarnKeystore(ctx, Settings(flarn), dir.str() + "/");
    stop.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(sync::kErrCanceled)) << st.error().message();
    if (refuse_export) {
      // Each account answer is followed by an export, but for the last one when the
      // cancellation came between the two.
      EXPECT_GE(flarn.export_calls(), flarn.account_calls() - 1);
      EXPECT_LE(flarn.export_calls(), flarn.account_calls());
    } else {
      EXPECT_EQ(flarn.export_calls(), 0);
    }
    // Emptying the folder comes only after both calls succeed, so an abandoned hand-off leaves the
    // older file in place.
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"older"}) << "the folder was touched";
  }
}

TEST(ExportFlarnKeystore, AFlarnThatNeverAnswersIsLeftOnCancel) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> asked{0};
  // The handler holds its request open until release is set. The mutex, condition variable and
  // flag are declared before the stub, so they outlive it.
  testutil::HttpStub silent([&](const http::Request&) {
    asked++;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
    return testutil::HttpStub::Answer{};
  });
  auto [ctx, cancel] = sync::WithCancel(sync::Context());
  std::thread stop([&, cancel = cancel] {
    // Cancelling only after the request has arrived makes sure the cancellation meets a call in
    // progress, not the wait between two calls.
    EXPECT_TRUE(testkit::Eventually([&] { return asked.load() >= 1; }));
    cancel();
  });
  TempDir dir;
  auto st = ExportFlarnKeystore(
      ctx, {.endpoint = silent.url("/rpc"), .node_password = kPassword, .retry_interval = 20ms},
      dir.str() + "/");
  stop.join();
  {
    // Set only after the hand-off has returned, which shows that it did not need the answer.
    // Changing the flag under the mutex keeps the handler from missing the wake-up.
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(sync::kErrCanceled)) << st.error().message();
}

TEST(ExportFlarnKeystore, AFileThatCannotBeWrittenIsReturned) {
  // A folder whose path is so long that the folder can be made but no file in it named:
  // the write fails whoever runs the test.
  FlarnWalletDouble flarn;
  TempDir dir;
  fs::path folder = dir.path();
  while (folder.string().size() + 101 <= 3990) folder /= std::string(100, 'd');
  // The loop leaves a length of 3890 to 3990, so this last name has 184 to 84 characters, within
  // the usual limit of 255, and the path is 4075 long. A slash and 40 digits bring it to 4116,
  // past Linux's limit of 4096.
  folder /= std::string(4075 - folder.string().size() - 1, 'e');
  auto st = ExportFlarnKeystore(sync::Context(), Settings(flarn), folder.string() + "/");
  ASSERT_FALSE(st);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(Entries(folder).empty());
}

TEST(ExportFlarnKeystoreDeathTest, AFolderThatCannotBeMadeEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  // A regular file in the middle of the path makes creating the folder fail for any user, root
  // included.
  testkit::WriteFile(dir.path() / "file", "x");
  const std::string folder = (dir.path() / "file" / "key" / "encrypted").string() + "/";
  // The double is built inside the statement, so it lives in the child process that is expected to
  // exit.
  EXPECT_EXIT(
      {
        FlarnWalletDouble flarn;
        (void)ExportFlarnKeystore(sync::Context(), Settings(flarn), folder);
      },
      testing::ExitedWithCode(1), "mkdir");
}

TEST(FlarnReplies, AddressAndKeyFileAreReadAsSent) {
  // The space after the first comma is deliberate: parsing and writing the text again would lose
  // it and fail the comparison.
  const std::string key = R"({"version":3, "id":"x","address":"ab","crypto":{"kdf":"scrypt"}})";
  EXPECT_EQ(KeystoreOf(R"({"ok":true,"keystore":)" + key + "}"), key) << "not byte for byte";
  EXPECT_EQ(KeystoreOf(R"({"ok":false,"keystore":)" + key + "}"), std::nullopt);
  EXPECT_EQ(KeystoreOf(R"({"ok":true})"), std::nullopt);
  EXPECT_EQ(KeystoreOf("not json"), std::nullopt);
  const std::string a = "0x00112233445566778899aabbccddeeff00112233";
  EXPECT_EQ(AccountAddressOf(R"({"account":{"address":")" + a + R"("},"ok":true})"), a);
  EXPECT_EQ(AccountAddressOf(R"({"account":{"address":")" + a + R"("},"ok":false})"), std::nullopt);
  // Members of the wrong type, here a number as address and below a string as "ok", must give
  // nullopt rather than throw.
  EXPECT_EQ(AccountAddressOf(R"({"account":{"address":42},"ok":true})"), std::nullopt);
  EXPECT_EQ(AccountAddressOf(R"({"account":"0x00","ok":"true"})"), std::nullopt);
}

TEST(RemoveAllFiles, ReportsAMissingFolder) {
  TempDir dir;
  EXPECT_FALSE(RemoveAllFiles((dir.path() / "none").string()));
  testkit::WriteFile(dir.path() / "a", "x");
  fs::create_directories(dir.path() / "b" / "c");
  EXPECT_TRUE(RemoveAllFiles(dir.str()));
  // Entries would throw if the folder were gone, so this also shows that only its contents are
  // removed.
  EXPECT_TRUE(Entries(dir.path()).empty());
}

}  // namespace
}  // namespace corvex::launcher::supervision
