// The launcher program itself, molvane, with stand-in children and Flarn's wallet
// methods: the whole start from the password line on standard input to the interrupt.
// It runs in a process-ID namespace of its own, so that its kills by program name reach
// only the stand-ins it started (they have the suite's real program names).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "launcher/supervision/flarn_wallet_double_test_util.h"
#include "platform/net/free_port_test_util.h"
#include "platform/net/tcp.h"
#include "platform/proc/process.h"
#include "platform/testkit/child_process.h"
#include "platform/testkit/testkit.h"

namespace corvex::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMolvanePassword = "molvane whole-run secret";

// The prefix that isolates a program in a process-ID namespace, or none on a machine that
// allows it no namespace.
std::optional<std::vector<std::string>> Isolation() {
  for (std::vector<std::string> prefix :
       {std::vector<std::string>{"unshare", "--pid", "--fork", "--mount-proc"},
        std::vector<std::string>{"unshare", "--user", "--map-root-user", "--pid", "--fork",
                                 "--mount-proc"}}) {
    auto argv = prefix;
    argv.push_back("true");
    if (testkit::Run(argv).exit_code == 0) return prefix;
  }
  return std::nullopt;
}

using net::testutil::FreePort;

std::vector<nlohmann::json> Records(const fs::path& dir, const std::string& name) {
  std::vector<nlohmann::json> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string f = e.path().filename().string();
    if (f.rfind(name + ".", 0) == 0 && f.find(".tmp") == std::string::npos)
      out.push_back(nlohmann::json::parse(testkit::ReadFile(e.path())));
  }
  return out;
}

// The process and every process below it.
std::vector<pid_t> Descendants(pid_t pid) {
  std::vector<pid_t> out = {pid};
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) {
      auto below = Descendants(child);
      out.insert(out.end(), below.begin(), below.end());
    }
  }
  return out;
}

class Output {
 public:
  explicit Output(testkit::ChildProcess* child) : child_(child) {}
  // Reads until `text` has been seen after the last mark; false when the output ended or
  // 60 seconds passed without it.
  bool WaitFor(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (all_.find(text, mark_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      auto line = child_->ReadLine(60s);
      if (!line) {
        all_ += "<the output ended, or a minute passed without a line>\n";
        return false;
      }
      all_ += *line + "\n";
    }
    mark_ = all_.find(text, mark_) + text.size();
    return true;
  }
  void Drain() {
    while (auto line = child_->ReadLine(60s)) all_ += *line + "\n";
  }
  const std::string& all() const { return all_; }

 private:
  testkit::ChildProcess* child_;
  std::string all_;
  size_t mark_ = 0;
};

TEST(Molvane, StartsTheSuiteAndStopsItInOrderOnAnInterrupt) {
  auto isolate = Isolation();
  if (!isolate) GTEST_SKIP() << "this machine allows no process-ID namespace (unshare)";

  testkit::TempDir root;
  const fs::path opt = root.path() / "opt", bin = root.path() / "bin",
                 records = root.path() / "records", conf = root.path() / "conf";
  for (const auto& d : {opt, bin, records, conf}) fs::create_directories(d);
  // The launcher installed in a folder of its own, its agents beside it.
  fs::copy_file(CORVEX_MOLVANE, opt / "molvane");
  fs::permissions(opt / "molvane", fs::perms(0755));
  fs::create_symlink(CORVEX_STAND_IN, opt / "fedml");
  fs::create_symlink(CORVEX_STAND_IN, opt / "launch-lavita.sh");
  for (const char* p : {"ombrel", "kessik", "ruskel", "flarn"})
    fs::create_symlink(CORVEX_STAND_IN, bin / p);

  testutil::FlarnWalletDouble flarn;
  const uint16_t kessik_port = FreePort();
  std::vector<std::string> env = {
      "STAND_IN_RECORDS=" + records.string(),
      "STAND_IN_PORT=" + std::to_string(kessik_port),
      "STAND_IN_MODE_kessik=serve",
      "STAND_IN_MODE_fedml=exit:0",
      "STAND_IN_MODE_launch_lavita_sh=exit:0",
      "RPC_PORT=" + std::to_string(FreePort()),
      "FLARN_RPCENDPOINT=" + flarn.url(),
      "KESSIK_RPCPORT=" + std::to_string(kessik_port),
      "KESSIK_HEALTHCHECKSECOND=1",
      // Not the shipped key, a run of digits that a process ID or a folder name could hold.
      "FEDML_APIKEY=fedml-key-of-the-molvane-test",
      // The hardware report asks Ombrel first, on a port where nothing answers: it never
      // gets as far as the services off this machine.
      "OMBREL_RPCPORT=" + std::to_string(FreePort()),
      "URL_NIMBARSERVICEURL=http://127.0.0.1:" + std::to_string(FreePort()) + "/",
  };
  for (const char* p : {"ombrel", "kessik", "ruskel", "flarn"}) {
    std::string up(p);
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    env.push_back(up + "_BINARYPATH=" + (bin / p).string());
    env.push_back(up + "_CONFIGPATH=" + (conf / p).string());
  }

  std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" 2>&1", "sh"};
  argv.insert(argv.end(), isolate->begin(), isolate->end());
  // A shell with a SIGINT handler of its own is the namespace's init, so that the
  // launcher gets its interrupt as any process does.
  for (const char* a : {"sh", "-c", "trap : INT; \"$@\"", "sh"}) argv.push_back(a);
  argv.push_back((opt / "molvane").string());
  argv.push_back("--config=" + (root.path() / "nimbar").string());
  argv.push_back("start");
  testkit::ChildProcess molvane({.argv = argv, .env = env, .cwd = root.path()});
  ASSERT_TRUE(molvane.started());
  ASSERT_TRUE(molvane.WriteLine(kMolvanePassword));
  Output out(&molvane);

  SCOPED_TRACE("start");
  ASSERT_TRUE(out.WaitFor("fedml agent params: fedml, ****, login")) << out.all();
  ASSERT_TRUE(out.WaitFor("RPC server started")) << out.all();
  ASSERT_TRUE(out.WaitFor("Kessik is healthy")) << out.all();

  const std::string file = flarn.address().substr(2);
  for (const char* p : {"ombrel", "kessik", "ruskel"}) {
    SCOPED_TRACE(p);
    const fs::path folder = conf / p / "key" / "encrypted";
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(folder)) entries.push_back(e.path().filename());
    EXPECT_EQ(entries, std::vector<std::string>{file});
    if (testkit::HaveInterop()) {
      auto r = testkit::RunNode("keystore_oracle.mjs", {"decrypt", kMolvanePassword},
                                testkit::ReadFile(folder / file));
      ASSERT_EQ(r.exit_code, 0) << "ethers could not decrypt: " << r.output;
      EXPECT_EQ(r.output.substr(0, 64), flarn.hex_key());
    }
  }
  for (const char* p : {"ombrel", "kessik", "ruskel", "flarn"}) {
    SCOPED_TRACE(p);
    auto recs = Records(records, p);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["argv"], nlohmann::json::array({(bin / p).string(), "start",
                                                      "--config=" + (conf / p).string()}));
    if (std::string(p) == "flarn") {
      EXPECT_TRUE(recs[0]["input"].is_null());
    } else {
      EXPECT_EQ(recs[0]["input"], std::string(kMolvanePassword) + "\n");
    }
    for (const char* f : {"cmdline", "environ"})
      EXPECT_EQ(recs[0][f].get<std::string>().find(kMolvanePassword), std::string::npos) << f;
  }
  // The agents lie beside the launcher, wherever it was started from.
  auto fedml = Records(records, "fedml");
  ASSERT_EQ(fedml.size(), 2u);
  for (const auto& r : fedml) EXPECT_EQ(r["argv"][0], (opt / "fedml").string());

  SCOPED_TRACE("interrupt");
  // The launcher is the namespace's second process: found below the isolation by name.
  pid_t launcher = 0;
  for (pid_t p : Descendants(molvane.pid())) {
    std::string comm = testkit::ReadFile("/proc/" + std::to_string(p) + "/comm");
    if (comm == "molvane\n") launcher = p;
  }
  ASSERT_GT(launcher, 0) << "no molvane process below the isolation";
  ASSERT_EQ(::kill(launcher, SIGINT), 0);
  ASSERT_TRUE(out.WaitFor("Interrupt signal received")) << out.all();
  for (const char* line :
       {"molvane.Stop().", "fedml agent params: fedml, ****, logout", "stopped launch-lavita.sh.",
        "Stopping the kessik process...", "Stopping the ruskel process...",
        "Stopping the ombrel process...", "Stopping the flarn process...", "Graceful exit."}) {
    ASSERT_TRUE(out.WaitFor(line)) << line << " missing or out of order:\n" << out.all();
  }
  out.Drain();
  const int status = molvane.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(out.all().find(kMolvanePassword), std::string::npos) << "the password was shown";
  EXPECT_EQ(out.all().find("fedml-key-of-the-molvane-test"), std::string::npos)
      << "the FedML key was shown";
}

}  // namespace
}  // namespace corvex::launcher
