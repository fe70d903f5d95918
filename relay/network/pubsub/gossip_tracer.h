// gossipTracer: the mesh router's record of IWANT promises. When the router answers a
// peer's IHAVE with an IWANT, it records a promise for one of the asked IDs, drawn at
// random: the peer must deliver that message within GossipSubIWantFollowupTime (3 s). The
// first copy of the message that passes the signature check (validation, delivery, or a
// rejection for any other cause) fulfils the promise for every peer that made one; a copy
// with a missing or invalid signature does not. The heartbeat collects the promises whose
// deadline has passed and charges each peer a behaviour penalty per broken promise.
//
// Thread contract: one mutex guards the promises; AddPromise and GetBrokenPromises come
// from the event loop, trace events also from validation workers.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/network/pubsub/time_cache.h"
#include "relay/network/pubsub/tracer.h"

namespace corvex::relay::network::pubsub {

// How long a peer has to deliver a message it advertised and was asked for.
inline constexpr std::chrono::seconds GossipSubIWantFollowupTime{3};

class gossipTracer : public internalTracer {
 public:
  // `now` is the clock of the deadlines (the steady clock by default).
  explicit gossipTracer(NowFunction now = {});
  gossipTracer(const gossipTracer&) = delete;
  gossipTracer& operator=(const gossipTracer&) = delete;

  void Start(MsgIdFunction msg_id);

  // `ids` must not be empty. Promises one of them, chosen uniformly, for now + 3 s, unless
  // the peer has already promised that one.
  void AddPromise(const PeerId& p, const std::vector<std::string>& ids);
  // Removes every promise whose deadline has passed and counts them per peer.
  std::unordered_map<PeerId, int> GetBrokenPromises();

  // internalTracer
  void AddPeer(const PeerId&, const std::string&) override {}
  void RemovePeer(const PeerId&) override {}
  void Join(const std::string&) override {}
  void Leave(const std::string&) override {}
  void Graft(const PeerId&, const std::string&) override {}
  void Prune(const PeerId&, const std::string&) override {}
  void DuplicateMessage(const Message&) override {}
  void ValidateMessage(const Message& m) override { fulfillPromise(m); }
  void DeliverMessage(const Message& m) override { fulfillPromise(m); }
  void RejectMessage(const Message& m, std::string_view reason) override;

 private:
  void fulfillPromise(const Message& m);

  std::mutex mu_;
  const NowFunction now_;
  MsgIdFunction msgID_ = DefaultMsgIdFn;
  std::unordered_map<std::string, std::unordered_map<PeerId, sync::TimePoint>> promises_;
};

}  // namespace corvex::relay::network::pubsub
