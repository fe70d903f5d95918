// FakeNetwork: a p2p::Network for tests of the components that send through it. It
// holds a fixed peer table (ID and node type) and records every send and broadcast;
// tests wait for what they expect with WaitUntil, bounded in seconds.
//
//   auto net = std::make_shared<p2p::FakeNetwork>("0xSelf");
//   net->AddPeer("0xA", common::NodeTypeBlockchainNode);
//   ... the component sends ...
//   ASSERT_TRUE(net->WaitUntil([&] { return net->Sent().size() == 1; })) << "send";
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "chain/common/node_type.h"
#include "chain/p2p/network.h"

namespace corvex::p2p {

class FakeNetwork : public Network {
 public:
  struct Sent {
    std::string peerID;  // empty for a broadcast
    types::Message message;
    enum Kind { kSend, kBroadcast, kNeighbors } kind = kSend;
    int64_t max = 0;  // the neighbour maximum
    bool skipNimbarNode = false;
  };

  explicit FakeNetwork(std::string id = "0x00000000000000000000000000000000000000aa")
      : id_(std::move(id)) {}

  void AddPeer(const std::string& id, common::NodeType type) {
    std::lock_guard<std::mutex> lock(mu_);
    peers_.emplace_back(id, type);
  }
  void SetStartError(Status st) {
    std::lock_guard<std::mutex> lock(mu_);
    startError_ = std::move(st);
  }
  // While set, Send blocks until the gate opens (a peer whose queue is full).
  void CloseSendGate() {
    std::lock_guard<std::mutex> lock(mu_);
    gateOpen_ = false;
  }
  void OpenSendGate() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      gateOpen_ = true;
    }
    cv_.notify_all();
  }

  std::vector<Sent> Records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  std::vector<std::shared_ptr<MessageHandler>> Handlers() const {
    std::lock_guard<std::mutex> lock(mu_);
    return handlers_;
  }
  bool Started() const {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }
  // Waits until pred() holds, checking after every recorded send and at least every 10
  // milliseconds (for state outside the network); false when the bound passes first.
  bool WaitUntil(const std::function<bool()>& pred,
                 std::chrono::seconds bound = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      lock.unlock();
      bool ok = pred();
      lock.lock();
      if (ok) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }

  std::shared_ptr<sync::Chan<bool>> Broadcast(const types::Message& message,
                                              bool skipNimbarNode) override {
    Record({"", message, Sent::kBroadcast, 0, skipNimbarNode});
    return std::make_shared<sync::Chan<bool>>(1);
  }
  std::shared_ptr<sync::Chan<bool>> BroadcastToNeighbors(const types::Message& message, int64_t max,
                                                         bool skipNimbarNode) override {
    Record({"", message, Sent::kNeighbors, max, skipNimbarNode});
    return std::make_shared<sync::Chan<bool>>(1);
  }
  std::string ID() override { return id_; }
  bool PeerExists(const std::string& peerID) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, type] : peers_) {
      if (id == peerID) return true;
    }
    return false;
  }
  std::vector<std::string> PeerURLs(bool skipNimbarNode) override {
    std::vector<std::string> out;
    for (const auto& id : Peers(skipNimbarNode)) out.push_back(id + ":7001");
    return out;
  }
  std::vector<std::string> Peers(bool skipNimbarNode) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& [id, type] : peers_) {
      if (!common::SkipsPeer(skipNimbarNode, type)) out.push_back(id);
    }
    return out;
  }
  void RegisterMessageHandler(std::shared_ptr<MessageHandler> h) override {
    std::lock_guard<std::mutex> lock(mu_);
    handlers_.push_back(std::move(h));
  }
  bool Send(const std::string& peerID, const types::Message& message) override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return gateOpen_; });
    }
    if (!PeerExists(peerID)) return false;
    Record({peerID, message, Sent::kSend, 0, false});
    return true;
  }
  Status Start(const sync::Context&) override {
    std::lock_guard<std::mutex> lock(mu_);
    started_ = true;
    return startError_;
  }
  void Stop() override {}
  void Wait() override {}

 private:
  void Record(Sent s) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      records_.push_back(std::move(s));
    }
    cv_.notify_all();
  }

  const std::string id_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, common::NodeType>> peers_;
  std::vector<Sent> records_;
  std::vector<std::shared_ptr<MessageHandler>> handlers_;
  Status startError_;
  bool started_ = false;
  bool gateOpen_ = true;
};

}  // namespace corvex::p2p
