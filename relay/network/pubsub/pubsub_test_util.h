// Helpers shared by the engine's tests: keys and IDs, messages, a recording internal
// tracer and waiting on conditions.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/libp2p/crypto/keys.h"
#include "platform/testkit/testkit.h"
#include "relay/common/log_test_util.h"
#include "relay/network/pubsub/livecache.h"
#include "relay/network/pubsub/log.h"
#include "relay/network/pubsub/message.h"
#include "relay/network/pubsub/tracer.h"

namespace corvex::relay::network::pubsub::testutil {

inline PeerId NewPeerId(libp2p::crypto::KeyType t = libp2p::crypto::KeyType::kEd25519) {
  return PeerId::FromPublicKey(libp2p::crypto::PrivateKey::Generate(t)->public_key());
}

inline pb::Bytes Seqno(uint64_t v) { return SeqnoOf(v); }

inline std::shared_ptr<pb::Message> Wire(const PeerId& author, uint64_t seqno,
                                         std::vector<std::string> topics, std::string data) {
  auto m = std::make_shared<pb::Message>();
  m->from = author.bytes();
  m->seqno = Seqno(seqno);
  m->topicIDs = std::move(topics);
  m->data = pb::Bytes(data.begin(), data.end());
  return m;
}

inline MessagePtr Msg(std::shared_ptr<const pb::Message> wire, const PeerId& from) {
  auto m = std::make_shared<Message>();
  m->wire = std::move(wire);
  m->ReceivedFrom = from;
  return m;
}

inline std::string DataOf(const Message& m) {
  auto d = m->GetData();
  return std::string(d.begin(), d.end());
}

using testkit::Eventually;

// Records what the engine tells its internal tracers.
class RecordingTracer : public internalTracer {
 public:
  void AddPeer(const PeerId& p, const std::string& protocol) override {
    Add("add " + p.ToString() + " " + protocol);
  }
  void DeliverMessage(const Message& m) override { Add("deliver " + DataOf(m)); }
  void DuplicateMessage(const Message& m) override { Add("duplicate " + DataOf(m)); }
  void Graft(const PeerId& p, const std::string& topic) override { Add("graft " + topic); }
  void Join(const std::string& topic) override { Add("join " + topic); }
  void Leave(const std::string& topic) override { Add("leave " + topic); }
  void Prune(const PeerId& p, const std::string& topic) override { Add("prune " + topic); }
  void RejectMessage(const Message& m, std::string_view reason) override {
    Add("reject " + DataOf(m) + ": " + std::string(reason));
  }
  void RemovePeer(const PeerId& p) override { Add("remove " + p.ToString()); }
  void ValidateMessage(const Message& m) override { Add("validate " + DataOf(m)); }

  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool Has(const std::string& e) {
    std::lock_guard lock(mu_);
    return std::find(events_.begin(), events_.end(), e) != events_.end();
  }
  bool WaitFor(const std::string& e) {
    return Eventually([&] { return Has(e); });
  }

 private:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Turns on the engine's debug lines (the logger must exist for its level to be set).
inline void DebugLogs() {
  (void)Log();
  common::SetLoggerLevel("Pubsub", common::Level::kDebug);
}

// Captures the engine's log lines, debug ones included.
// The level is put back afterwards, so other tests stay quiet.
struct LogCapture : common::testutil::CapturedLog {
  LogCapture() {
    (void)Log();
    before = common::LoggerLevel("Pubsub").value_or(common::Level::kInfo);
    DebugLogs();
  }
  ~LogCapture() { common::SetLoggerLevel("Pubsub", before); }
  common::Level before;
};

// Whether a captured log line contains `part`.
inline bool Logged(common::testutil::CapturedLog& log, const std::string& part) {
  for (const auto& m : log.Messages()) {
    if (m.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace corvex::relay::network::pubsub::testutil
