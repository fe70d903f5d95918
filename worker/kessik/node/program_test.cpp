// Kessik's description on the program shell: its defaults table and its layering, its
// words, and key loading with its banner and prompt.

#include "worker/kessik/node/program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "chain/wallet/softwallet/keystore/keystore.h"
#include "platform/console/console.h"
#include "platform/console/console_test_util.h"
#include "platform/testkit/testkit.h"
#include "shell/defaults.h"
#include "shell/program_key.h"
#include "shell/version_banners.h"

namespace corvex::worker::kessik::node {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One reader receives the shell's keys and Kessik's own in a single call, so the url.* and
// listener.port rows also show that the program's register_defaults was run.
TEST(Defaults, KessikTableTypesAndLayers) {
  config::Reader cfg;
  shell::RegisterShellDefaults(KessikProgram(), &cfg);
  struct Case {
    const char* key;
    config::Value want;
  };
  // Each value is written in the type its key is stored with, hence int64_t for the counts. The
  // port 17935 in remoteRPCEndpoint is the rpc_port that KessikProgram sets.
  const Case cases[] = {
      {"rpc.enabled", true},
      {"rpc.address", std::string("127.0.0.1")},
      // The ports are text, not numbers.
      {"rpc.port", std::string("17935")},
      {"listener.port", std::string("18877")},
      {"rpc.maxConnections", int64_t{200}},
      {"rpc.timeoutSecs", int64_t{60}},
      {"node.ensureSingleInstance", false},
      {"gc.enabled", true},
      {"remoteRPCEndpoint", std::string("http://127.0.0.1:17935/rpc")},
      {"url.kvarnReceiverRegisterUrl", std::string("http://127.0.0.1:7070/ostrelworker")},
      {"url.kvarnReceiverUIInfoUrl", std::string("http://127.0.0.1:7070/get_ui_info")},
      {"url.kvarnReceiverDRMKeyUrl", std::string("http://127.0.0.1:7070/key")},
      {"url.kvarnReceiverCommitUrl", std::string("http://127.0.0.1:7070/jobdone")},
      {"url.kvarnReceiverUploadUrl", std::string("http://127.0.0.1:7070/upload")},
      {"ffmpeg.path", std::string()},
      {"data.path", std::string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The environment wins over a default, so checking the source tells a stray variable on the
    // test machine from a wrong default.
    EXPECT_EQ(cfg.SourceOf(c.key), config::Source::kDefault);
    EXPECT_EQ(cfg.Get(c.key), c.want);
  }
  // Unlike data.path, which is set to an empty text, key.path has no default at all.
  EXPECT_FALSE(cfg.IsSet("key.path"));
  std::string drm = cfg.GetString("url.kvarnDispatcherDRMKEYUrl");
  EXPECT_THAT(drm, StartsWith("https://"));
  EXPECT_EQ(drm.back(), '/');
  // The chain library's keys are carried along.
  EXPECT_TRUE(cfg.IsSet("log.levels"));

  // The environment wins over the defaults, with no prefix.
  testkit::ScopedEnv port("RPC_PORT", "18000");
  // The key's dot becomes an underscore and its letters upper case. The variable was set after the
  // defaults were registered, so it is looked up on reading.
  EXPECT_EQ(cfg.GetString("rpc.port"), "18000");
  EXPECT_EQ(cfg.SourceOf("rpc.port"), config::Source::kEnvironment);
}

TEST(Program, TheWordsOfKessik) {
  auto k = KessikProgram();
  EXPECT_EQ(k.name, "kessik");
  // The long text is short_text with a full stop added; the prompt below uses display_name, which
  // lacks the word "Video".
  EXPECT_EQ(k.LongText(), "Corvex Nimbar Video Encoder.");
  EXPECT_EQ(k.UnlockPrompt(), "Please enter the password to launch the Corvex Nimbar Encoder: ");
  EXPECT_EQ(k.status_params, nlohmann::json::object());
  // "Version 0.0.1 " is 14 characters long; what follows it is left open here.
  EXPECT_EQ(shell::VersionText("0.0.1").substr(0, 14), "Version 0.0.1 ");
}

using console::testutil::PipedStdin;

// Four LoadKey calls share one input and take a line each: the first start "pw", the unlock "pw",
// the third call "wrong", and the fourth finds the input at its end. Adding or moving a call
// shifts the lines for those after it.
TEST(LoadKey, WorkerBannerAroundFirstStartAndUnlock) {
  testkit::TempDir dir;
  config::Reader cfg;
  // The smallest scrypt costs and an empty sleep keep the key derivations and the countdown from
  // slowing the test.
  shell::KeyOptions fast{.scrypt_n = 16, .scrypt_p = 1, .countdown_sleep = [] {}};
  auto program = KessikProgram();
  PipedStdin in("pw\npw\nwrong\n");

  ::testing::internal::CaptureStdout();
  auto made = shell::LoadKey(program, dir.str(), cfg, fast);
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(made) << made.error().message();
  // The worker's banner, not the chain node's art.
  EXPECT_THAT(printed, StartsWith(shell::VersionBanner("0.0.1")));
  EXPECT_EQ(printed.find("Hello Nimbar Node"), std::string::npos);
  EXPECT_THAT(printed, HasSubstr("Launching Corvex to da moon: 0...\n\n"));
  EXPECT_EQ(printed.find("pw"), std::string::npos) << "the password was printed";

  // The key folder holds one file named by the EIP-55 address without "0x".
  auto store = keystore::NewKeystoreEncrypted((dir.path() / "key").string(), 16, 1);
  // Opened with the same scrypt values, 16 and 1, that the key was made with.
  ASSERT_TRUE(store);
  auto listed = store->ListKeyAddresses();
  ASSERT_TRUE(listed);
  std::string address = made->PublicKey().Address().Hex();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "key" / "encrypted" / address.substr(2)))
      << address;

  ::testing::internal::CaptureStdout();
  auto unlocked = shell::LoadKey(program, dir.str(), cfg, fast);
  printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(unlocked) << unlocked.error().message();
  // The first start must return the very key it stored, or the node would change its address at
  // the next start.
  EXPECT_EQ(unlocked->ToBytes(), made->ToBytes());
  // Full equality, so a single character beyond the banner fails the test.
  EXPECT_EQ(printed, shell::VersionBanner("0.0.1")) << "a pipe gets no prompt and no countdown";

  auto wrong = shell::LoadKey(program, dir.str(), cfg, fast);
  ASSERT_FALSE(wrong);
  // A wrong password shows up as a failed decryption, and no new key takes the place of the stored
  // one.
  EXPECT_TRUE(wrong.error().Is(keystore::ErrDecrypt)) << wrong.error().message();

  // key.path moves the "key" folder away from the configuration folder.
  testkit::TempDir other;
  cfg.Set("key.path", other.str());
  ::testing::internal::CaptureStdout();
  // The new folder holds no key, so this is a first start again, and it fails for want of a
  // password line. The folders are there all the same, which shows where the key would have gone.
  auto eof = shell::LoadKey(program, dir.str(), cfg, fast);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(eof) << "the input had ended";
  EXPECT_TRUE(std::filesystem::is_directory(other.path() / "key" / "encrypted"));
}

}  // namespace
}  // namespace corvex::worker::kessik::node
