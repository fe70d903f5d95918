// Chain nodes as programs for the whole-program tests: one ombrel in a network namespace of
// its own on a test bridge, on its default ports, with a configuration folder and a log
// file of its own; and a test peer's handler that keeps the sync messages a node sends it.
//
// Test code only; a Node is made, started and killed on one thread.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "chain/core/block.h"
#include "chain/core/ostrel.h"
#include "chain/netsync/codec.h"
#include "chain/p2p/message_handler.h"
#include "chain/p2p/messenger/messenger_test_util.h"
#include "chain/rlp/rlp.h"
#include "chain/wallet/softwallet/keystore/cheap_key_test_util.h"
#include "platform/testkit/child_process.h"
#include "platform/testkit/netns.h"
#include "platform/testkit/testkit.h"

namespace corvex::ombrel_test {

using namespace std::chrono_literals;

inline const std::string kOmbrel = OMBREL_BINARY;
inline constexpr auto kStartBound = 120s;
inline constexpr char kPassword[] = "pw-network-test";

// How often needle occurs in haystack (log texts).
using p2p::messenger::Count;

// One ombrel program in a namespace of its own, with a configuration folder of its own
// and its output in a file (a new file for every start). Its node key is there before the
// first start, stored with a cheap scrypt cost: no start makes a key or waits on the
// full cost of reading one.
struct Node {
  Node(testkit::Lan& lan, const testkit::TempDir& root, const std::string& name)
      : ip(lan.Attach(ns)), dir(root.path() / name), pwFile(root.path() / "password") {
    keystore::testutil::StoreCheapKey(dir, kPassword);
  }
  ~Node() { Kill(); }

  // extraEnv: "NAME=value" settings beside the test network's own.
  void Start(const std::string& seeds, bool rpc = false,
             const std::vector<std::string>& extraEnv = {}) {
    log = dir.string() + ".log." + std::to_string(starts++);
    std::string cmd = "exec '" + kOmbrel + "' start --config='" + dir.string() + "' <'" +
                      pwFile.string() + "' >'" + log.string() + "' 2>&1";
    std::vector<std::string> env = {
        "P2P_SEEDS=" + seeds,
        "P2P_BOOTSTRAPSEEDS=",
        "RPC_ENABLED=" + std::string(rpc ? "true" : "false"),
        "NODE_ENSURESINGLEINSTANCE=false",
        "GC_ENABLED=false",
        "SENTRIX_ROUNDLENGTH=1",  // a vote round every second
    };
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    proc = std::make_unique<testkit::ChildProcess>(testkit::ChildProcess::Options{
        .argv = ns.Command({"sh", "-c", cmd}), .env = env, .cwd = {}});
  }
  void Kill() {
    if (!proc) return;
    proc->Signal(SIGKILL);
    proc->Wait();
    proc.reset();
  }
  // "" until the node's shell has made the file.
  std::string Log() const {
    std::error_code ec;
    return std::filesystem::exists(log, ec) ? testkit::ReadFile(log) : "";
  }
  bool WaitForLog(const std::string& text, std::chrono::seconds bound) const {
    return testkit::Eventually([&] { return Log().find(text) != std::string::npos; }, bound);
  }
  std::string Address() const { return ip + ":7001"; }
  // Runs `ombrel query <args>` against this node's RPC server, inside its namespace.
  testkit::CommandResult Query(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"env", "REMOTERPCENDPOINT=http://127.0.0.1:17888/rpc", kOmbrel,
                                     "query"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::Run(ns.Command(argv), "", true);
  }

  testkit::NetNamespace ns;
  const std::string ip;
  const std::filesystem::path dir, pwFile;
  std::filesystem::path log;
  int starts = 0;
  std::unique_ptr<testkit::ChildProcess> proc;
};

// The TCP connections of `ns` that join `self` and `other` (any port), as
// "local peer" texts.
inline std::vector<std::string> Established(const testkit::NetNamespace& ns,
                                            const std::string& self, const std::string& other) {
  auto r = testkit::Run(ns.Command({"ss", "-Htn", "state", "established"}), "", true);
  std::vector<std::string> out;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string recvq, sendq, local, peer;
    f >> recvq >> sendq >> local >> peer;
    if (local.rfind(self + ":", 0) == 0 && peer.rfind(other + ":", 0) == 0) {
      out.push_back(local + " " + peer);
    }
  }
  return out;
}

// A peer of the test's own, on the chain's TCP protocol, in a namespace of its own: it
// keeps every sync message that reaches it, by sender.
class SyncInbox : public p2p::MessageHandler {
 public:
  struct Got {
    std::string from;
    netsync::DataResponse response;
  };
  Expected<common::Bytes> EncodeMessage(const std::any& message) override {
    return netsync::EncodeMessage(message);
  }
  std::vector<common::ChannelIDEnum> GetChannelIDs() override {
    return {1, 2, 3, 4, 5, 6, 7, 9, 10, 12, 13};
  }
  Expected<p2p::types::Message> ParseMessage(const std::string& peerID, common::ChannelIDEnum ch,
                                             std::span<const uint8_t> raw) override {
    if (ch == common::ChannelIDTransaction) return p2p::types::Message{peerID, ch, {}};
    auto m = netsync::DecodeMessage(raw);
    if (!m) return Fail(m.error());
    return p2p::types::Message{peerID, ch, *m};
  }
  Status HandleMessage(const p2p::types::Message& m) override {
    const auto* sm = std::any_cast<netsync::SyncMessage>(&m.Content);
    if (!sm || !std::holds_alternative<netsync::DataResponse>(*sm)) return {};
    std::lock_guard lock(mu_);
    got_.push_back({m.PeerID, std::get<netsync::DataResponse>(*sm)});
    return {};
  }
  // The Ostrel votes that came from `from`.
  std::vector<core::OstrelVote> VotesFrom(const std::string& from) {
    std::lock_guard lock(mu_);
    std::vector<core::OstrelVote> out;
    for (const auto& g : got_) {
      if (g.from != from || g.response.ChannelID != common::ChannelIDOstrelVote) continue;
      core::OstrelVote v;
      if (rlp::DecodeBytes(g.response.Payload, &v)) out.push_back(v);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Got> got_;
};

inline p2p::types::Message DataResponseOf(common::ChannelIDEnum ch, const common::Bytes& payload) {
  return p2p::types::Message{"", ch, netsync::DataResponse{ch, payload}};
}

template <class T>
common::Bytes Rlp(const T& v) {
  auto b = rlp::EncodeToBytes(v);
  EXPECT_TRUE(b);
  return common::Bytes(*b);
}

// A block of the node's chain ("privatenet") at a height, distinct by its timestamp.
inline core::Block BlockAt(uint64_t height) {
  core::Block b;
  b.BlockHeader->ChainID = "privatenet";
  b.BlockHeader->Height = height;
  b.BlockHeader->Timestamp = mpz_class(static_cast<unsigned long>(1700000000 + height));
  return b;
}

}  // namespace corvex::ombrel_test
