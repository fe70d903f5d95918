// Key loading of the programs: the first start from a pipe, the unlock and its refusals,
// the password's spaces, and the chain node's banners around it.

#include "shell/key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/wallet/softwallet/keystore/keystore.h"
#include "platform/console/console.h"
#include "platform/console/console_test_util.h"
#include "platform/testkit/testkit.h"
#include "shell/banners.h"

namespace corvex::shell {
namespace {

using ::testing::HasSubstr;

using console::testutil::PipedStdin;

// Four calls share one folder and one pipe: the three lines serve the creation, the unlock and the
// wrong password, and the fourth call finds the input at its end. The order of the calls therefore
// matters, and an extra read anywhere would shift all later steps.
TEST(LoadOrCreateKey, FirstStartFromAPipeThenUnlockAndTheRefusals) {
  testkit::TempDir dir;
  config::Reader cfg;
  // A scrypt N of 16 in place of 262144 and an empty countdown pause keep the test fast.
  KeyOptions fast{.scrypt_n = 16, .scrypt_p = 1, .countdown_sleep = [] {}};
  // LoadOrCreateKey reads through the process's one shared reader of standard input; the
  // lines for every step below are in one pipe.
  PipedStdin in("first-pw\nfirst-pw\nwrong\n");
  ::testing::internal::CaptureStdout();
  auto made = LoadOrCreateKey(dir.str(), cfg, fast);
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_THAT(printed, HasSubstr("Hello Nimbar Node"));
  EXPECT_THAT(printed, HasSubstr("Launching Corvex to da moon: 0...\n\n"));
  // The pipe is no terminal, so the branch that asks for a new password twice must not run.
  EXPECT_EQ(printed.find("first time"), std::string::npos) << "first-start texts on a pipe";

  ::testing::internal::CaptureStdout();
  auto unlocked = LoadOrCreateKey(dir.str(), cfg, fast);
  printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(unlocked) << unlocked.error().message();
  // Equal bytes show that the second call opened the stored key and did not make another.
  EXPECT_EQ(unlocked->ToBytes(), made->ToBytes());
  EXPECT_EQ(printed.find("Launching"), std::string::npos) << "countdown on an unlock";

  auto wrong = LoadOrCreateKey(dir.str(), cfg, fast);
  ASSERT_FALSE(wrong);
  // "wrong" has no spaces to trim, so there is one try, and the error must keep its kind on the
  // way out.
  EXPECT_TRUE(wrong.error().Is(keystore::ErrDecrypt)) << wrong.error().message();

  auto eof = LoadOrCreateKey(dir.str(), cfg, fast);
  ASSERT_FALSE(eof);
  EXPECT_THAT(eof.error().message(), HasSubstr("Failed to get password: EOF"));

  // A second key file: refused before any banner.
  auto store = keystore::NewKeystoreEncrypted((dir.path() / "key").string(), 16, 1);
  ASSERT_TRUE(store);
  auto pair = crypto::GenerateKeyPair();
  // The password "x" plays no part: the keys are counted before one is decrypted.
  ASSERT_TRUE(pair && store->StoreKey(keystore::NewKey(pair->first), "x"));
  ::testing::internal::CaptureStdout();
  auto two = LoadOrCreateKey(dir.str(), cfg, fast);
  printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "Multiple encrypted keys detected under " +
                                       (dir.path() / "key" / "encrypted").string() +
                                       ". Please keep only one key.");
  EXPECT_EQ(printed, "");
}

// Each case stores a key under one password and unlocks with another, to pin down when the second,
// trimmed try helps: only when the key was stored without the spaces that were typed.
TEST(LoadOrCreateKey, SpacesAroundAPasswordAreKeptAndOldTrimmedKeysStillOpen) {
  KeyOptions fast{.scrypt_n = 16, .scrypt_p = 1, .countdown_sleep = [] {}};
  config::Reader cfg;
  struct Case {
    std::string name;
    std::string stored_under;  // the key file's password
    std::string typed;         // the line read at the unlock
    bool opens;
  };
  // In the second row the typed "pad pw" has nothing to trim, so it is tried once and fails. In
  // the third, " pad pw " and then "pad pw" both miss the padded password. The fourth opens on the
  // second try, with the tab trimmed as well.
  const std::vector<Case> cases = {
      {"padded, typed the same", "  pad pw  ", "  pad pw  ", true},
      {"padded, typed without the spaces", "  pad pw  ", "pad pw", false},
      {"padded, typed with other spaces", "  pad pw  ", " pad pw ", false},
      {"stored trimmed by an earlier version", "pad pw", "  pad pw\t", true},
      {"trimmed, a wrong password with spaces", "pad pw", "  pad px  ", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new folder for each case, since a second key in the same store would be refused before the
    // password is read.
    testkit::TempDir dir;
    auto store = keystore::NewKeystoreEncrypted((dir.path() / "key").string(), 16, 1);
    ASSERT_TRUE(store);
    auto pair = crypto::GenerateKeyPair();
    ASSERT_TRUE(pair);
    ASSERT_TRUE(store->StoreKey(keystore::NewKey(pair->first), tc.stored_under));
    PipedStdin in(tc.typed + "\n");
    ::testing::internal::CaptureStdout();
    auto key = LoadOrCreateKey(dir.str(), cfg, fast);
    (void)::testing::internal::GetCapturedStdout();
    if (tc.opens) {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(key->ToBytes(), pair->first.ToBytes());
    } else {
      ASSERT_FALSE(key);
      // The last row fails twice, and the error returned still has the kind of a failed
      // decryption.
      EXPECT_TRUE(key.error().Is(keystore::ErrDecrypt)) << key.error().message();
    }
  }
  {
    SCOPED_TRACE("first start from a pipe, then the unlock: the spaces are the password's");
    testkit::TempDir dir;
    // The first line creates the key, the second unlocks it, and the third lacks the spaces and
    // must fail.
    PipedStdin in("  first pw \n  first pw \nfirst pw\n");
    ::testing::internal::CaptureStdout();
    auto made = LoadOrCreateKey(dir.str(), cfg, fast);
    auto again = LoadOrCreateKey(dir.str(), cfg, fast);
    auto trimmed = LoadOrCreateKey(dir.str(), cfg, fast);
    (void)::testing::internal::GetCapturedStdout();
    // When either call fails, the message comes from the one that did.
    ASSERT_TRUE(made && again) << (made ? again.error() : made.error()).message();
    EXPECT_EQ(again->ToBytes(), made->ToBytes());
    EXPECT_FALSE(trimmed) << "the key opened without the spaces it was made with";
  }
}

// Checks the frame of both banners: two newlines, eight lines of 63 characters with the border
// first and last, then two more newlines.
TEST(Banners, Geometry) {
  EXPECT_EQ(Border().size(), 63u);
  EXPECT_EQ(Border().substr(0, 3), " =-");
  EXPECT_EQ(Border().substr(60), "-= ");
  for (const std::string& banner : {WelcomeBanner(), ExitBanner()}) {
    SCOPED_TRACE(banner);
    ASSERT_EQ(banner.substr(0, 2), "\n\n");
    std::vector<std::string> lines;
    // Starts past the two leading newlines; each round then moves to the character after the
    // line's end.
    size_t pos = 2;
    for (int i = 0; i < 8; ++i) {
      size_t nl = banner.find('\n', pos);
      lines.push_back(banner.substr(pos, nl - pos));
      pos = nl + 1;
    }
    EXPECT_EQ(lines[0], Border());
    EXPECT_EQ(lines[7], Border());
    for (int i = 1; i <= 6; ++i) {
      EXPECT_EQ(lines[i].size(), 63u) << lines[i];
      EXPECT_EQ(lines[i].substr(0, 2), " *");
      // Offset 61 of 63 leaves the last two characters, the closing star and its space.
      EXPECT_EQ(lines[i].substr(61), "* ");
    }
    // After eight rounds pos is just past the last border's newline, so these two are further
    // empty lines.
    EXPECT_EQ(banner.substr(pos, 2), "\n\n");
  }
  EXPECT_THAT(WelcomeBanner(), HasSubstr("Version 0.0.1, GitHash "));
}

}  // namespace
}  // namespace corvex::shell
