// The launcher with stand-in children: programs that record their argument list and the
// line they read from standard input, a stand-in for Flarn's two wallet methods, and
// outside agents that record how they were run. Every program name is this test's own,
// so the kills by name never reach another process on the machine.
#include "launcher/supervision/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "chain/log/log_capture_test_util.h"
#include "chain/wallet/softwallet/keystore/keystore.h"
#include "launcher/supervision/command/log.h"
#include "launcher/supervision/flarn_wallet_double_test_util.h"
#include "platform/net/free_port_test_util.h"
#include "platform/net/tcp.h"
#include "platform/testkit/testkit.h"

namespace corvex::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using supervision::Launcher;
using supervision::LauncherOptions;
using testkit::Eventually;
using testkit::ScopedEnv;
using testkit::TempDir;

constexpr const char* kPassword = "correct horse battery";
// Not a run of digits, which a process ID or a temporary folder's name could hold.
constexpr const char* kFedmlKey = "fedml-key-of-the-launcher-test";

using net::testutil::FreePort;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Stand-ins, configuration and the wallet double for one launcher.
class Rig {
 public:
  enum Who { kOmbrel, kKessik, kRuskel, kFlarn, kFlarnOther };

  Rig()
      : records_env_("STAND_IN_RECORDS", (root_.path() / "records").string()),
        port_(FreePort()),
        port_env_("STAND_IN_PORT", std::to_string(port_)) {
    static std::atomic<int> serial{0};
    const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(serial++);
    const char* letters = "okrft";
    for (int i = 0; i < 5; i++) names_[i] = std::string("s") + letters[i] + tag;
    fs::create_directories(root_.path() / "records");
    fs::create_directories(root_.path() / "bin");
    fs::create_directories(root_.path() / "agents");
    for (const auto& n : names_) fs::create_symlink(CORVEX_STAND_IN, root_.path() / "bin" / n);
    fs::create_symlink(CORVEX_STAND_IN, root_.path() / "agents" / "fedml");
    fs::create_symlink(CORVEX_STAND_IN, root_.path() / "agents" / "lavita");
    SetMode("fedml", "exit:0");
    SetMode("lavita", "exit:0");
    SetMode(name(kKessik), "serve");

    const char* words[] = {"ombrel", "kessik", "ruskel", "flarn"};
    for (int i = 0; i < 4; i++) {
      cfg_.SetDefault(std::string(words[i]) + ".binaryPath", bin(static_cast<Who>(i)));
      cfg_.SetDefault(std::string(words[i]) + ".configPath", folder(static_cast<Who>(i)));
    }
    cfg_.SetDefault("ombrel.useCustomWallet", false);
    cfg_.SetDefault("flarn.rpcEndpoint", flarn_.url());
    cfg_.SetDefault("kessik.enabled", true);
    cfg_.SetDefault("kessik.rpcPort", static_cast<int64_t>(port_));
    cfg_.SetDefault("kessik.healthCheckSecond", 1);
    cfg_.SetDefault("ruskel.enabled", true);
    cfg_.SetDefault("lavita.enabled", true);
    cfg_.SetDefault("lavita.scriptPath", "lavita");
    cfg_.SetDefault("lavita.dataPath", ".");
    cfg_.SetDefault("fedml.enabled", true);
    cfg_.SetDefault("fedml.binaryPath", "fedml");
    cfg_.SetDefault("fedml.apiKey", kFedmlKey);
    agents_out_ = std::tmpfile();
  }
  ~Rig() { std::fclose(agents_out_); }

  const std::string& name(Who w) const { return names_[w]; }
  std::string bin(Who w) const { return (root_.path() / "bin" / names_[w]).string(); }
  std::string folder(Who w) const {
    const char* words[] = {"ombrel", "kessik", "ruskel", "flarn", "flarn"};
    return (root_.path() / "conf" / words[w]).string();
  }
  fs::path key_folder(Who w) const { return folder(w) + "/key/encrypted/"; }
  config::Reader& cfg() { return cfg_; }
  testutil::FlarnWalletDouble& flarn() { return flarn_; }
  const fs::path& root() const { return root_.path(); }

  void SetMode(const std::string& name, const std::string& mode) {
    envs_.push_back(std::make_unique<ScopedEnv>("STAND_IN_MODE_" + name, mode));
  }

  LauncherOptions Options() {
    LauncherOptions o;
    o.config = &cfg_;
    o.agents_dir = (root_.path() / "agents").string();
    o.process_names.ombrel = {names_[kOmbrel]};
    o.process_names.kessik = {names_[kKessik]};
    o.process_names.ruskel = {names_[kRuskel]};
    o.process_names.flarn = {names_[kFlarn], names_[kFlarnOther]};
    o.handoff_retry = 50ms;
    o.probe_timeout = 5s;
    o.agents_out = agents_out_;
    o.hardware_report = false;  // it would ask services off this machine
    return o;
  }

  // The records of every start of one program (by its name), oldest first.
  std::vector<nlohmann::json> Records(const std::string& name) const {
    std::vector<std::pair<fs::file_time_type, nlohmann::json>> found;
    for (const auto& e : fs::directory_iterator(root_.path() / "records")) {
      const std::string f = e.path().filename().string();
      if (f.rfind(name + ".", 0) != 0 || f.find(".tmp") != std::string::npos) continue;
      found.emplace_back(fs::last_write_time(e.path()),
                         nlohmann::json::parse(testkit::ReadFile(e.path())));
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<nlohmann::json> out;
    for (auto& [t, j] : found) out.push_back(std::move(j));
    return out;
  }
  std::vector<nlohmann::json> Records(Who w) const { return Records(names_[w]); }
  bool WaitRecords(const std::string& name, size_t n) const {
    return Eventually([&] { return Records(name).size() >= n; }, 60s);
  }

  std::string AgentsOut() {
    std::fflush(agents_out_);
    std::rewind(agents_out_);
    std::string out;
    for (int c; (c = std::fgetc(agents_out_)) != EOF;) out.push_back(static_cast<char>(c));
    return out;
  }

 private:
  TempDir root_;
  ScopedEnv records_env_;
  uint16_t port_;
  ScopedEnv port_env_;
  std::string names_[5];
  std::vector<std::unique_ptr<ScopedEnv>> envs_;
  config::Reader cfg_;
  testutil::FlarnWalletDouble flarn_;
  std::FILE* agents_out_ = nullptr;
};

// Neither the argument list nor the environment of a process holds the password.
void ExpectNoPassword(pid_t pid, const std::string& what) {
  for (const char* f : {"cmdline", "environ"}) {
    std::string text = testkit::ReadFile("/proc/" + std::to_string(pid) + "/" + f);
    EXPECT_EQ(text.find(kPassword), std::string::npos) << what << ": /proc/" << pid << "/" << f;
  }
}

TEST(Launcher, StartsHandsTheKeyOverAndStopsInOrder) {
  Rig rig;
  // An earlier key and a hidden file in Ombrel's folder go; Kessik's folder is missing.
  fs::create_directories(rig.key_folder(Rig::kOmbrel));
  testkit::WriteFile(rig.key_folder(Rig::kOmbrel) / "0000000000000000000000000000000000000001",
                     "old");
  testkit::WriteFile(rig.key_folder(Rig::kOmbrel) / ".hidden", "x");

  log::LogCapture launcher_log(supervision::command::Logger().logger());
  log::LogCapture standard_log(*log::StandardLogger());
  auto launcher = supervision::NewLauncher(kPassword, rig.Options());
  launcher->Start(sync::Context());

  SCOPED_TRACE("after Start");
  EXPECT_EQ(rig.flarn().export_calls(), 3) << "one export per key folder";
  const std::string file = rig.flarn().address().substr(2);
  for (Rig::Who w : {Rig::kOmbrel, Rig::kKessik, Rig::kRuskel}) {
    SCOPED_TRACE(rig.folder(w));
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(rig.key_folder(w)))
      entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{file});
    EXPECT_EQ(testkit::FileMode(rig.key_folder(w)), 0700u);
    EXPECT_EQ(testkit::FileMode(rig.key_folder(w) / file), 0600u);
    const std::string json = testkit::ReadFile(rig.key_folder(w) / file);
    if (testkit::HaveInterop()) {
      auto r = testkit::RunNode("keystore_oracle.mjs", {"decrypt", kPassword}, json);
      ASSERT_EQ(r.exit_code, 0) << "ethers could not decrypt: " << r.output;
      EXPECT_EQ(r.output.substr(0, 64), rig.flarn().hex_key()) << r.output;
    } else {
      auto key = keystore::DecryptKey(json, kPassword);
      ASSERT_TRUE(key) << key.error().message();
    }
  }

  // Every program started once, with its folder; the password on standard input of the
  // three that take one, and nowhere else. (On a busy machine Kessik may miss its first
  // probes and be started again: its first start is the one checked.)
  for (Rig::Who w : {Rig::kFlarn, Rig::kOmbrel, Rig::kKessik, Rig::kRuskel}) {
    SCOPED_TRACE(rig.name(w));
    ASSERT_TRUE(rig.WaitRecords(rig.name(w), 1)) << "never started";
    auto recs = rig.Records(w);
    if (w == Rig::kKessik) {
      ASSERT_GE(recs.size(), 1u);
    } else {
      ASSERT_EQ(recs.size(), 1u);
    }
    EXPECT_EQ(recs[0]["argv"],
              nlohmann::json::array({rig.bin(w), "start", "--config=" + rig.folder(w)}));
    if (w == Rig::kFlarn) {
      EXPECT_TRUE(recs[0]["input"].is_null()) << "Flarn was given input: " << recs[0]["input"];
    } else {
      EXPECT_EQ(recs[0]["input"], std::string(kPassword) + "\n");
    }
    for (const char* f : {"cmdline", "environ"})
      EXPECT_EQ(recs[0][f].get<std::string>().find(kPassword), std::string::npos) << f;
    const pid_t pid = recs.back()["pid"].get<pid_t>();
    EXPECT_TRUE(Alive(pid) || w == Rig::kKessik);  // a Kessik may be replaced meanwhile
    ExpectNoPassword(pid, rig.name(w));
  }

  // The agents: logged out at the start, the Lavita stop and start, the login at the end.
  const std::string pid = std::to_string(::getpid());
  const std::string agents = rig.root().string() + "/agents/";
  auto fedml = rig.Records("fedml");
  ASSERT_EQ(fedml.size(), 2u);
  EXPECT_EQ(fedml[0]["argv"], nlohmann::json::array({agents + "fedml", "logout",
                                                     std::string(kFedmlKey) + " -c", pid}));
  EXPECT_EQ(fedml[1]["argv"], nlohmann::json::array({agents + "fedml", "login",
                                                     std::string(kFedmlKey) + " -c", pid}));
  ASSERT_TRUE(rig.WaitRecords("lavita", 2));
  auto lavita = rig.Records("lavita");
  EXPECT_EQ(lavita[0]["argv"], nlohmann::json::array({agents + "lavita", "stop", "."}));
  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(lavita[1]["argv"],
            nlohmann::json::array({agents + "lavita", "start", ".", std::to_string(cpus), "1"}));
  EXPECT_EQ(rig.AgentsOut().find(kFedmlKey), std::string::npos) << "the API key was printed";

  ASSERT_TRUE(Eventually(
      [&] { return standard_log.Contents().find("Kessik is healthy") != std::string::npos; }, 60s))
      << "no healthy probe: " << standard_log.Contents();

  std::vector<pid_t> children;
  for (Rig::Who w : {Rig::kFlarn, Rig::kOmbrel, Rig::kKessik, Rig::kRuskel})
    children.push_back(rig.Records(w).back()["pid"].get<pid_t>());

  SCOPED_TRACE("after Stop");
  launcher->Stop();
  const std::string log = launcher_log.Contents();
  size_t at = log.find("molvane.Stop().");
  ASSERT_NE(at, std::string::npos) << log;
  for (const char* line : {"Stopping the kessik process...", "Stopping the ruskel process...",
                           "Stopping the ombrel process...", "Stopping the flarn process..."}) {
    size_t next = log.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << " missing or out of order:\n" << log;
    at = next;
  }
  EXPECT_EQ(rig.Records("fedml").size(), 3u) << "no FedML logout before the kills";
  EXPECT_EQ(rig.Records("lavita").size(), 3u) << "no Lavita stop before the kills";
  for (pid_t p : children)
    EXPECT_TRUE(Eventually([&] { return !Alive(p); }, 60s)) << "child " << p << " survived Stop";
  EXPECT_TRUE(Eventually([&] { return launcher->runner().Running().empty(); }, 60s));
  // Each child ends killed: the four the stop ended, and each Kessik a probe replaced
  // (counted by its start line: one killed at once may not have written its record).
  const size_t kessiks = Count(launcher_log.Contents(), "kessik started.");
  EXPECT_EQ(Count(launcher_log.Contents(), "err: signal: killed"), 3 + kessiks)
      << launcher_log.Contents();
  EXPECT_EQ(launcher_log.Contents().find(kPassword), std::string::npos);
  EXPECT_EQ(standard_log.Contents().find(kPassword), std::string::npos);
}

TEST(Launcher, TheProbeRestartsKessikWhenItsPortCloses) {
  Rig rig;
  log::LogCapture standard_log(*log::StandardLogger());
  auto launcher = supervision::NewLauncher(kPassword, rig.Options());
  launcher->Start(sync::Context());
  ASSERT_TRUE(rig.WaitRecords(rig.name(Rig::kKessik), 1));
  ASSERT_TRUE(
      Eventually([&] { return Count(standard_log.Contents(), "Kessik is healthy") >= 1; }, 60s))
      << "step: first healthy probe\n"
      << standard_log.Contents();

  // The port closes while the process stays: the probe must kill it by name. On a busy
  // machine an earlier Kessik may have missed its first probes and been replaced: the one
  // that answered is the newest.
  const auto before = rig.Records(Rig::kKessik);
  const size_t started = before.size();
  const pid_t first = before.back()["pid"].get<pid_t>();
  ASSERT_EQ(::kill(first, SIGUSR1), 0) << "step: the Kessik that answered is gone";
  ASSERT_TRUE(rig.WaitRecords(rig.name(Rig::kKessik), started + 1)) << "step: Kessik started again";
  EXPECT_TRUE(Eventually([&] { return !Alive(first); }, 60s)) << "the old Kessik was not killed";
  const std::string log = standard_log.Contents();
  EXPECT_NE(log.find("Health check on kessik failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("Kessik is restarted"), std::string::npos) << log;
  auto second = rig.Records(Rig::kKessik)[started];
  EXPECT_EQ(second["input"], std::string(kPassword) + "\n") << "the restart lost the password";
  ExpectNoPassword(second["pid"].get<pid_t>(), "restarted kessik");

  const size_t healthy = Count(standard_log.Contents(), "Kessik is healthy");
  EXPECT_TRUE(Eventually(
      [&] { return Count(standard_log.Contents(), "Kessik is healthy") > healthy; }, 60s))
      << "step: the new Kessik answers the probe";
  launcher->Stop();
}

TEST(Launcher, ACrashingChildIsRestartedOnlyByTheProbeOnItsSchedule) {
  Rig rig;
  rig.SetMode(rig.name(Rig::kKessik), "exit:3");
  rig.SetMode(rig.name(Rig::kOmbrel), "exit:4");
  log::LogCapture launcher_log(supervision::command::Logger().logger());
  auto launcher = supervision::NewLauncher(kPassword, rig.Options());
  const auto begun = std::chrono::steady_clock::now();
  launcher->Start(sync::Context());

  // One Kessik per probe period at most, whatever the speed of its crash.
  ASSERT_TRUE(rig.WaitRecords(rig.name(Rig::kKessik), 4)) << "step: the probe restarts Kessik";
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begun);
  const size_t kessiks = rig.Records(Rig::kKessik).size();
  EXPECT_LE(kessiks, static_cast<size_t>(elapsed.count()) + 2)
      << "restarts outran the probe period";
  // Ombrel, which no probe watches, stays ended.
  EXPECT_EQ(rig.Records(Rig::kOmbrel).size(), 1u);
  EXPECT_NE(launcher_log.Contents().find("err: exit status 4"), std::string::npos);
  EXPECT_GE(Count(launcher_log.Contents(), "err: exit status 3"), 3u);
  EXPECT_LE(launcher->runner().Running().size(), 3u) << "ended children were not reaped";

  launcher->Stop();
}

TEST(Launcher, CustomWalletAndDisabledWorkers) {
  struct Case {
    std::string name;
    bool custom_wallet, kessik, ruskel;
  } cases[] = {
      {"custom wallet", true, true, true},
      {"workers off", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.cfg().Set("ombrel.useCustomWallet", c.custom_wallet);
    rig.cfg().Set("kessik.enabled", c.kessik);
    rig.cfg().Set("ruskel.enabled", c.ruskel);
    rig.cfg().Set("lavita.enabled", false);
    rig.cfg().Set("fedml.enabled", false);
    rig.cfg().Set("kessik.healthCheckSecond", 3600);
    {
      log::LogCapture launcher_log(supervision::command::Logger().logger());
      auto launcher = supervision::NewLauncher(kPassword, rig.Options());
      launcher->Start(sync::Context());
      ASSERT_TRUE(rig.WaitRecords(rig.name(Rig::kOmbrel), 1));
      if (c.custom_wallet) {
        EXPECT_EQ(rig.flarn().account_calls(), 0) << "Flarn was asked for its key";
        for (Rig::Who w : {Rig::kOmbrel, Rig::kKessik, Rig::kRuskel})
          EXPECT_FALSE(fs::exists(rig.folder(w))) << "a key folder was touched";
      } else {
        // The key reaches the workers' folders whether or not they run.
        for (Rig::Who w : {Rig::kOmbrel, Rig::kKessik, Rig::kRuskel})
          EXPECT_TRUE(fs::exists(rig.key_folder(w) / rig.flarn().address().substr(2)));
      }
      // A worker that is off is not started: its start line is missing and it never runs.
      const std::string log = launcher_log.Contents();
      EXPECT_EQ(log.find("kessik started.") != std::string::npos, c.kessik) << log;
      EXPECT_EQ(log.find("ruskel started.") != std::string::npos, c.ruskel) << log;
      if (c.kessik) {
        EXPECT_TRUE(rig.WaitRecords(rig.name(Rig::kKessik), 1));
      }
      if (c.ruskel) {
        EXPECT_TRUE(rig.WaitRecords(rig.name(Rig::kRuskel), 1));
      }
      EXPECT_EQ(rig.Records(Rig::kKessik).size(), c.kessik ? 1u : 0u);
      EXPECT_EQ(rig.Records(Rig::kRuskel).size(), c.ruskel ? 1u : 0u);
      EXPECT_EQ(rig.Records("fedml").size(), 1u) << "only the logout runs when FedML is off";
      EXPECT_EQ(rig.Records("lavita").size(), 1u) << "only the stop runs when Lavita is off";
      launcher->Stop();
    }
  }
}

TEST(Launcher, FailureLinesShowTheRealCommandLinesWithOnlyTheKeyMasked) {
  // Passwords and keys whose texts occur in the command lines and the reasons the
  // launcher logs: the password is on no command line, so nothing is masked for it; the
  // FedML key is masked where it stands, and only there.
  struct Case {
    std::string password, api_key;
  } cases[] = {
      {"kessik", kFedmlKey},       // in Kessik's configuration folder
      {"1", kFedmlKey},            // in the names (they hold the process ID) and the reason
      {"exit status", kFedmlKey},  // the reason
      {"start", "agents"},         // the command word; the key in the agent's folder
      {"--config=", "logout"},     // the flag; the key is the action's word too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("password \"" + c.password + "\", key \"" + c.api_key + "\"");
    Rig rig;
    rig.cfg().Set("ombrel.useCustomWallet", true);
    rig.cfg().Set("lavita.enabled", false);
    rig.cfg().Set("fedml.enabled", false);
    rig.cfg().Set("fedml.apiKey", c.api_key);
    rig.cfg().Set("kessik.healthCheckSecond", 3600);
    rig.SetMode(rig.name(Rig::kKessik), "exit:1");
    rig.SetMode("fedml", "exit:1");
    log::LogCapture launcher_log(supervision::command::Logger().logger());
    auto launcher = supervision::NewLauncher(c.password, rig.Options());
    launcher->Start(sync::Context());

    const std::string kessik = "Failed to execute command: " + rig.bin(Rig::kKessik) +
                               " start --config=" + rig.folder(Rig::kKessik) +
                               ", err: exit status 1";
    const std::string fedml = "Failed to execute command: " + rig.root().string() +
                              "/agents/fedml logout **** -c " + std::to_string(::getpid()) +
                              ", err: exit status 1";
    EXPECT_TRUE(
        Eventually([&] { return launcher_log.Contents().find(kessik) != std::string::npos; }, 60s))
        << "step: Kessik's failure line\n"
        << launcher_log.Contents();
    EXPECT_NE(launcher_log.Contents().find(fedml), std::string::npos)
        << "step: the agent's failure line\n"
        << launcher_log.Contents();
    launcher->Stop();
  }
}

TEST(Launcher, AnInterruptDuringTheHandOffStartsNothingMore) {
  Rig rig;
  rig.flarn().SetWalletPassword("set by the user");  // every export is refused
  auto launcher = supervision::NewLauncher(kPassword, rig.Options());
  auto [ctx, cancel] = sync::WithCancel(sync::Context());
  std::thread interrupt([&, cancel = cancel] {
    EXPECT_TRUE(Eventually([&] { return rig.flarn().export_calls() >= 3; }, 60s));
    cancel();
  });
  launcher->Start(ctx);
  interrupt.join();
  EXPECT_TRUE(rig.WaitRecords(rig.name(Rig::kFlarn), 1)) << "Flarn was not started";
  EXPECT_TRUE(rig.Records(Rig::kOmbrel).empty()) << "Ombrel started without its key";
  EXPECT_FALSE(fs::exists(rig.key_folder(Rig::kOmbrel)));
  launcher->Stop();
}

TEST(Launcher, AKeyFileThatCannotBeWrittenEndsTheStart) {
  // Kessik's folder is so long a path that it can be made but no file in it named.
  Rig rig;
  fs::path conf = rig.root() / "long";
  while (conf.string().size() + 101 <= 3960) conf /= std::string(100, 'd');
  conf /= std::string(4060 - conf.string().size() - 1 - std::string("/key/encrypted").size(), 'e');
  rig.cfg().Set("kessik.configPath", conf.string());
  log::LogCapture launcher_log(supervision::command::Logger().logger());
  struct Ended {
    int status;
  };
  LauncherOptions options = rig.Options();
  options.end_process = [](int status) { throw Ended{status}; };
  auto launcher = supervision::NewLauncher(kPassword, std::move(options));
  try {
    launcher->Start(sync::Context());
    ADD_FAILURE() << "the start went on";
  } catch (const Ended& e) {
    EXPECT_EQ(e.status, 2);
  }
  EXPECT_NE(launcher_log.Contents().find("failed to setup wallet for kessik: "), std::string::npos)
      << launcher_log.Contents();
  EXPECT_TRUE(rig.WaitRecords(rig.name(Rig::kFlarn), 1)) << "Flarn was not started";
  EXPECT_TRUE(rig.Records(Rig::kOmbrel).empty()) << "a program started after the failure";
}

}  // namespace
}  // namespace corvex::launcher
