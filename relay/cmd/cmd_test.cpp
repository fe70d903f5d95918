// The start-up's configuration loading and the identity key file, below the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/config/reader.h"
#include "platform/testkit/testkit.h"
#include "relay/cmd/config.h"
#include "relay/cmd/identity_key.h"

namespace corvex::relay::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

TEST(InitConfig, TheDataFolderFollowsTheConfigFolderOnlyWhenItIsExactlyDot) {
  struct Case {
    const char* name;
    const char* file;       // config.yaml in the configuration folder, or null
    const char* data_flag;  // --data, or null
    const char* env_data;   // FLARN_PATH_DATA, or null
    std::string want;       // "" for the configuration folder
  };
  const Case cases[] = {
      {"nothing given", nullptr, nullptr, nullptr, ""},
      {"a file that says \".\"", "path:\n  data: .\n", nullptr, nullptr, ""},
      {"a file that says \"./\"", "path:\n  data: ./\n", nullptr, nullptr, "./"},
      {"the data flag", nullptr, "/elsewhere", nullptr, "/elsewhere"},
      {"the data flag \".\"", nullptr, ".", nullptr, ""},
      {"the environment", nullptr, nullptr, "/from/env", "/from/env"},
      {"the flag beats the environment and the file", "path:\n  data: /file\n", "/flag", "/env",
       "/flag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so a config.yaml written for one is never found by the next.
    testkit::TempDir dir;
    testkit::ScopedEnv env("FLARN_PATH_DATA",
                           c.env_data ? std::optional<std::string>(c.env_data) : std::nullopt);
    if (c.file) testkit::WriteFile(dir.path() / "config.yaml", c.file);
    config::Reader r;
    // Must be set before initConfig, which reads this key to learn where to look for the file.
    r.SetFlag("path.config", dir.str());
    if (c.data_flag) r.SetFlag("path.data", c.data_flag);
    std::string message = initConfig(r);
    if (c.file) {
      EXPECT_EQ(message, "Using config file: " + (dir.path() / "config.yaml").string() + "\n");
    } else {
      EXPECT_THAT(message, StartsWith("Error reading onfig file: "));
      EXPECT_THAT(message, HasSubstr(", using default settings\n"));
    }
    // An empty want stands for the case's own folder, whose path is not known when the table is
    // built. The comparison with "." is by text: "./" names the same folder and still stays as it
    // is.
    EXPECT_EQ(r.GetString("path.data"), c.want.empty() ? dir.str() : c.want);
    EXPECT_EQ(r.GetString("path.config"), dir.str());
  }
}

TEST(InitConfig, TheEnvironmentUsesTheFlarnPrefix) {
  testkit::TempDir dir;
  testkit::ScopedEnv env("FLARN_HTTP_LISTEN_ADDRESS", "127.0.0.1:1234");
  config::Reader r;
  r.SetFlag("path.config", dir.str());
  (void)initConfig(r);
  // The key in upper case with its dot as an underscore, behind FLARN_, gives the variable set
  // above. No file exists here, so the value can only have come from the environment.
  EXPECT_EQ(r.GetString("http.listen_address"), "127.0.0.1:1234");
  EXPECT_EQ(r.GetString("corvex.chain_id"), "mainnet") << "defaults are in place";
}

// The key file's bytes: 08 00 (RSA), 12 <length> <PKCS #1 DER>.
std::string DerOf(const std::string& file) {
  if (file.size() < 8 || file[0] != 0x08 || file[1] != 0x00 || file[2] != 0x12) return "";
  // The length is a varint, seven bits a byte with the lowest first and the top bit set on all but
  // the last. A length of 1190 is stored as a6 09: 0x26 + (9 << 7) = 38 + 1152.
  size_t len = 0, shift = 0, i = 3;
  for (; i < file.size(); i++, shift += 7) {
    len |= size_t(uint8_t(file[i]) & 0x7f) << shift;
    if (!(uint8_t(file[i]) & 0x80)) break;
  }
  i++;
  // The DER must end exactly where the file does, so a cut file and one with bytes left over both
  // give "".
  return i + len == file.size() ? file.substr(i) : "";
}

TEST(IdentityKey, MadeOnceInTheLayoutOfThePeerToPeerStack) {
  testkit::TempDir root;
  // Two missing levels, so that the mode of a parent folder made on the way is checked as well as
  // that of the last one.
  const fs::path folder = root.path() / "a" / "b";
  auto made = ReadOrCreateKeyFile(folder);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->type(), libp2p::crypto::KeyType::kRsa);
  EXPECT_EQ(testkit::FileMode(folder / "key"), 0600u);
  EXPECT_EQ(testkit::FileMode(folder), 0700u);
  EXPECT_EQ(testkit::FileMode(root.path() / "a"), 0700u);

  const std::string bytes = testkit::ReadFile(folder / "key");
  const std::string der = DerOf(bytes);
  ASSERT_FALSE(der.empty()) << "not {1: 0, 2: DER}: " << testkit::ToHex(bytes.substr(0, 8));
  // An independent reading of the key by another program; where openssl is not installed the test
  // goes on without it.
  if (testkit::HaveProgram("openssl")) {
    testkit::WriteFile(root.path() / "der", der);
    auto check = testkit::Run({"openssl", "rsa", "-inform", "DER", "-in",
                               (root.path() / "der").string(), "-check", "-noout", "-text"},
                              "", true);
    EXPECT_EQ(check.exit_code, 0) << check.output;
    EXPECT_THAT(check.output, HasSubstr("2048 bit")) << check.output;
    EXPECT_THAT(check.output, HasSubstr("RSA key ok")) << check.output;
  }

  auto again = ReadOrCreateKeyFile(folder);
  ASSERT_TRUE(again) << again.error().message();
  // Equal keys show that the second call read the file instead of generating anew, and the next
  // check that its content was left alone.
  EXPECT_EQ(again->Marshal(), made->Marshal());
  EXPECT_EQ(testkit::ReadFile(folder / "key"), bytes);
}

// A start killed while it writes a new key (here by the file-size limit, which ends the
// writer with SIGXFSZ after its first bytes) leaves no torn "key" behind: the next start
// makes a whole key instead of failing on the fragment for good.
TEST(IdentityKey, AStartKilledWhileWritingTheKeyLeavesNoTornFile) {
  testkit::TempDir root;
  const fs::path folder = root.path() / "conf";
  // The write runs in a child process, so neither the file-size limit nor the signal touches the
  // test program.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 100 bytes is far less than a marshalled 2048-bit RSA key, which takes more than 1000, so the
    // write is certain to reach the limit.
    rlimit limit{.rlim_cur = 100, .rlim_max = 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)ReadOrCreateKeyFile(folder);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Without this, a child that ended before it wrote anything would pass the next check for the
  // wrong reason.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ)
      << "step: the writer is killed mid-write (wait status " << status << ")";
  // The size is read only when the check fails, that is when the file exists; for a missing file
  // file_size would throw.
  EXPECT_FALSE(fs::exists(folder / "key"))
      << "step: no key under its name, " << fs::file_size(folder / "key") << " bytes";

  // Whatever the killed child left in the folder must not stop this start from making its key.
  auto made = ReadOrCreateKeyFile(folder);
  ASSERT_TRUE(made) << "step: the next start: " << made.error().message();
  auto again = ReadOrCreateKeyFile(folder);
  ASSERT_TRUE(again) << "step: the start after: " << again.error().message();
  EXPECT_EQ(again->Marshal(), made->Marshal());
  EXPECT_EQ(testkit::FileMode(folder / "key"), 0600u);
}

}  // namespace
}  // namespace corvex::relay::cmd
