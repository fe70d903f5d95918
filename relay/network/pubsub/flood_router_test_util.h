// FloodRouter: the smallest router, for the engine's tests. It sends every admitted
// message to every peer that announced the topic, except the one it came from and its
// author, dropping on a full queue, and records what the engine told it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "relay/network/pubsub/pubsub.h"

namespace corvex::relay::network::pubsub::testutil {

inline constexpr char kFloodProtocol[] = "/corvex/testflood/1.0.0";

// The mutex guards the event list and both counters, so a test can read them from its own thread
// while the engine calls the router. p_ lies outside it.
class FloodRouter : public PubSubRouter {
 public:
  explicit FloodRouter(std::string protocol = kFloodProtocol) : protocol_(std::move(protocol)) {}
  bool AcceptFrom(const PeerId&) override { return true; }
  void AddPeer(const PeerId& p, const std::string& protocol) override {
    Record("add " + p.ToString() + " " + protocol);
  }
  void Attach(PubSub* p) override { p_ = p; }
  bool EnoughPeers(const std::string&, int) override { return true; }
  void HandleRPC(const RPCPtr& rpc) override {
    std::lock_guard lock(mu_);
    rpcs_++;
  }
  void Join(const std::string& topic) override { Record("join " + topic); }
  void Leave(const std::string& topic) override { Record("leave " + topic); }
  std::vector<std::string> Protocols() override { return {protocol_}; }
  // Needs Attach to have run, since p_ is null until then. The peers' queues share a single RPC
  // object. A peer that announced two of the message's topics is sent it once per topic.
  void Publish(const MessagePtr& msg) override {
    auto rpc = std::make_shared<RPC>();
    rpc->publish.push_back(msg->wire);
    auto author = msg->GetFrom();
    for (const auto& t : (*msg)->topicIDs) {
      auto it = p_->topics().find(t);
      if (it == p_->topics().end()) continue;
      for (const auto& peer : it->second) {
        // An empty author matches no peer, so then just the sending peer is skipped.
        if (peer == msg->ReceivedFrom || (author && peer == *author)) continue;
        auto q = p_->peers().find(peer);
        if (q == p_->peers().end()) continue;
        if (!q->second->TrySend(rpc)) {
          // Taken for the counter alone; no lock is held while the queue is tried.
          std::lock_guard lock(mu_);
          dropped_++;
        }
      }
    }
  }
  void RemovePeer(const PeerId& p) override { Record("remove " + p.ToString()); }

  // Returns a copy, so the caller can walk it while new events arrive.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Compares whole strings: "join t" does not count "join t2", and an add event must include the
  // protocol.
  size_t Count(const std::string& e) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), e));
  }
  int rpcs() {
    std::lock_guard lock(mu_);
    return rpcs_;
  }
  int dropped() {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  void Record(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::string protocol_;
  PubSub* p_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> events_;
  int rpcs_ = 0, dropped_ = 0;
};

}  // namespace corvex::relay::network::pubsub::testutil
