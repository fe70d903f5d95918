// Real flarn processes for the whole-program tests: on 127.0.0.1 with every listener on a
// port of its own, or each in a network namespace of its own on the default ports
// (NodeSetup::Isolated); nothing sent off the machine (no log shipping, metrics or directory
// unless a test points them at a fake of its own), and JSON-RPC calls to the node's "/rpc".
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/client.h"
#include "platform/net/free_port_test_util.h"
#include "platform/net/tcp.h"
#include "platform/testkit/child_process.h"
#include "platform/testkit/netns.h"
#include "platform/testkit/testkit.h"

namespace corvex::flarn_test {

using namespace std::chrono_literals;

inline const std::string kFlarn = FLARN_BINARY;
// Key generation, the store and the overlay come before the API answers.
constexpr auto kStartBound = std::chrono::seconds(120);

using net::testutil::FreePort;

// A peer ID that nothing listens for, so that a node's bootstrap list parses and dials
// nowhere but a closed port of this machine.
inline constexpr const char* kNobody = "QmPWR4jUykSn9J8LdnZdZBGa1qVCvp1sbspudnvUGBy97r";

struct NodeSetup {
  std::filesystem::path config;
  std::optional<std::filesystem::path> data;  // --data, when given
  uint16_t p2p_port = FreePort();
  uint16_t http_port = FreePort();
  uint16_t rtmp_port = FreePort();
  std::string bootstrap = "/ip4/127.0.0.1/tcp/" + std::to_string(FreePort()) + "/ipfs/" + kNobody;
  std::vector<std::string> env;  // further FLARN_ settings, over the defaults below
  // The namespace the node runs in, when not the test's own; the test calls it from there.
  const testkit::NetNamespace* ns = nullptr;
  // Where the node's output goes instead of the pipe the test reads, when set.
  std::optional<std::filesystem::path> output;

  // A node alone in `ns`, on the default ports.
  static NodeSetup Isolated(const testkit::NetNamespace& ns, std::filesystem::path config) {
    NodeSetup s{
        .config = std::move(config), .p2p_port = 6666, .http_port = 7935, .rtmp_port = 1935};
    s.ns = &ns;
    return s;
  }

  std::string Rpc() const { return "http://127.0.0.1:" + std::to_string(http_port) + "/rpc"; }
  std::string Http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port) + path;
  }
  std::string Rtmp(const std::string& path) const {
    return "rtmp://127.0.0.1:" + std::to_string(rtmp_port) + "/" + path;
  }
};

// One flarn process; its standard error joins its standard output.
class Node {
 public:
  explicit Node(const NodeSetup& s, const std::vector<std::string>& args = {"start"}) : setup_(s) {
    std::string cmd = "exec '" + kFlarn + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " --config='" + s.config.string() + "'";
    if (s.data) cmd += " --data='" + s.data->string() + "'";
    cmd += s.output ? " >'" + s.output->string() + "' 2>&1" : " 2>&1";
    std::vector<std::string> env = {
        "FLARN_NETWORK_PORT=" + std::to_string(s.p2p_port),
        "FLARN_HTTP_LISTEN_ADDRESS=127.0.0.1:" + std::to_string(s.http_port),
        "FLARN_RTMP_LISTEN_ADDRESS=127.0.0.1:" + std::to_string(s.rtmp_port),
        "FLARN_NETWORK_BOOTSTRAP_PEERS=" + s.bootstrap,
        "FLARN_REMOTE_LOG=false",
        "FLARN_REMOTE_METRICS=false",
        "FLARN_REMOTE_DOZIZE=false",
        "FLARN_LOG=*:info",
    };
    // A setting of the test's replaces the default of the same name (the first of two
    // would win).
    for (const auto& e : s.env) {
      const std::string name = e.substr(0, e.find('='));
      std::erase_if(env, [&](const std::string& d) { return d.rfind(name + "=", 0) == 0; });
      env.push_back(e);
    }
    std::vector<std::string> argv = {"sh", "-c", cmd};
    if (s.ns) argv = s.ns->Command(argv);
    p_ = std::make_unique<testkit::ChildProcess>(
        testkit::ChildProcess::Options{.argv = argv, .env = env});
  }

  // Reads lines until one contains `text`; every line read is kept in log().
  bool WaitForLine(const std::string& text, std::chrono::seconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = p_->ReadLine(1s);
      if (!line) {
        if (Exited()) return false;
        continue;
      }
      log_ += *line + "\n";
      if (line->find(text) != std::string::npos) {
        last_ = *line;
        return true;
      }
    }
    return false;
  }
  // Reads what is left of the output (up to the bound) into log().
  void Drain(std::chrono::seconds bound) { (void)WaitForLine("\x01never", bound); }

  // The address of the "My address" line, without its colour codes.
  std::string WaitForAddress() {
    if (!WaitForLine("My address: ", kStartBound)) return "";
    auto at = last_.find("0x");
    return at == std::string::npos ? "" : last_.substr(at, 42);
  }

  // A call of corvex.<method>; the whole JSON-RPC answer, or null when none came.
  nlohmann::json Call(const std::string& method,
                      const nlohmann::json& params = nlohmann::json::object()) {
    nlohmann::json req = {
        {"jsonrpc", "2.0"}, {"method", "corvex." + method}, {"params", {params}}, {"id", 1}};
    std::optional<testkit::InNamespace> in;
    if (setup_.ns) in.emplace(*setup_.ns);
    auto r = http::Send(
        "POST", setup_.Rpc(),
        {.headers = {{"Content-Type", "application/json"}}, .body = req.dump(), .timeout = 60s});
    if (!r || r->status != 200) return nullptr;
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  // Waits until the API answers corvex.Status; its "status" record, or null.
  nlohmann::json WaitForStatus() {
    nlohmann::json status;
    testkit::Eventually(
        [&] {
          auto a = Call("Status");
          if (a.is_object() && a.contains("result")) status = a["result"]["status"];
          return !status.is_null() || Exited();
        },
        kStartBound);
    return status;
  }

  // Whether the process has ended; it is then reaped and its wait status kept.
  bool Exited() {
    if (!waited_) {
      siginfo_t info{};
      // WNOWAIT: look without reaping, so that the child's own record does the reaping.
      if (::waitid(P_PID, p_->pid(), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid != p_->pid())
        return false;
      status_ = p_->Wait();
      waited_ = true;
    }
    return true;
  }
  // Waits for the end, up to the bound; the wait status, or -1 when it did not end.
  int WaitExit(std::chrono::seconds bound) {
    if (!testkit::Eventually([&] { return Exited(); }, bound)) return -1;
    return status_;
  }
  void Signal(int sig) { p_->Signal(sig); }
  // SIGINT once the node has subscribed to it (the end of its start-up, just after the API
  // answers); before that the signal's default action would end the node. False when the
  // node never subscribed within the bound.
  bool Interrupt(std::chrono::seconds bound = std::chrono::seconds(30)) {
    if (!testkit::Eventually([&] { return testkit::CatchesSignal(p_->pid(), SIGINT); }, bound))
      return false;
    p_->Signal(SIGINT);
    return true;
  }

  const std::string& log() const { return log_; }
  pid_t pid() const { return p_->pid(); }

  ~Node() { p_->Signal(SIGKILL); }

 private:
  NodeSetup setup_;
  std::unique_ptr<testkit::ChildProcess> p_;
  std::string log_;
  std::string last_;
  bool waited_ = false;
  int status_ = 0;
};

// The system browser's path, from PATH.
inline std::string BrowserPath() {
  auto r = testkit::Run({"sh", "-c", "command -v chromium"});
  std::string path = r.output.substr(0, r.output.find('\n'));
  return r.exit_code == 0 ? path : "";
}

// Whether the web page can be driven here: Chromium (Debian's) and playwright-core
// (tests/interop).
inline bool HaveBrowser() {
  return testkit::HaveProgram("chromium") &&
         std::filesystem::exists(testkit::SourcePath("tests/interop/node_modules/playwright-core"));
}

// The key file through the independent libp2p key codec: {"type", "bits", "id"}.
inline nlohmann::json ReadKeyWithJs(const std::filesystem::path& file) {
  auto r = testkit::RunNode("flarn_key_oracle.mjs", {"read", file.string()});
  if (r.exit_code != 0) return {{"error", r.output}};
  return nlohmann::json::parse(r.output, nullptr, false);
}

}  // namespace corvex::flarn_test
