#include "relay/network/pubsub/rpc_split.h"

#include <chrono>
#include <utility>

#include "relay/network/pubsub/log.h"

namespace corvex::relay::network::pubsub {

libp2p::discovery::LockedRandom& processRandom() {
  static libp2p::discovery::LockedRandom rng(
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  return rng;
}

namespace {

template <class T>
void shuffle(std::vector<T>& v) {
  auto& rng = processRandom();
  for (size_t i = 0; i < v.size(); i++) {
    auto j = static_cast<size_t>(rng.Below(i + 1));
    std::swap(v[i], v[j]);
  }
}

// The parts under construction; each is only ours until the split returns.
class Parts {
 public:
  Parts(const PeerId& from, size_t limit) : from_(from), limit_(limit) { Append(false); }

  // Puts an item of encoded size `s` into the last part when it stays below the limit,
  // otherwise into a new one; returns the part that takes it.
  RPC& Place(size_t s, bool control) {
    RPC* last = parts_.back().get();
    if (!(last->Size() + s + 1 < limit_)) last = &Append(control);
    if (control && !last->control) last->control.emplace();
    return *last;
  }
  RPC& Append(bool control) {
    auto r = std::make_shared<RPC>();
    r->from = from_;
    if (control) r->control.emplace();
    parts_.push_back(r);
    return *r;
  }
  std::vector<RPCPtr> Take() { return {parts_.begin(), parts_.end()}; }

 private:
  const PeerId& from_;
  size_t limit_;
  std::vector<std::shared_ptr<RPC>> parts_;
};

}  // namespace

Expected<std::vector<RPCPtr>> fragmentRPC(const RPCPtr& rpc, size_t limit) {
  if (rpc->Size() < limit) return std::vector<RPCPtr>{rpc};
  Parts parts(rpc->from, limit);

  for (const auto& m : rpc->publish) {
    size_t s = m->Size();
    if (s > limit) {
      return Fail(fmt::format("message with len={} exceeds limit {}", s, limit));
    }
    parts.Place(s, false).publish.push_back(m);
  }
  for (const auto& sub : rpc->subscriptions) {
    parts.Place(sub.Size(), false).subscriptions.push_back(sub);
  }
  if (!rpc->control) return parts.Take();

  const auto& ctl = *rpc->control;
  {
    RPC whole;
    whole.control = ctl;
    if (whole.Size() < limit) {
      parts.Append(false).control = ctl;
      return parts.Take();
    }
  }
  for (const auto& g : ctl.graft) parts.Place(g.Size(), true).control->graft.push_back(g);
  for (const auto& p : ctl.prune) parts.Place(p.Size(), true).control->prune.push_back(p);
  for (const auto& iw : ctl.iwant) {
    for (auto& ids : fragmentMessageIds(iw.messageIDs, limit - 6)) {
      pb::ControlIWant e;
      e.messageIDs = std::move(ids);
      parts.Place(e.Size(), true).control->iwant.push_back(std::move(e));
    }
  }
  for (const auto& ih : ctl.ihave) {
    for (auto& ids : fragmentMessageIds(ih.messageIDs, limit - 6)) {
      pb::ControlIHave e;
      e.topicID = ih.topicID;
      e.messageIDs = std::move(ids);
      parts.Place(e.Size(), true).control->ihave.push_back(std::move(e));
    }
  }
  return parts.Take();
}

std::vector<std::vector<std::string>> fragmentMessageIds(const std::vector<std::string>& ids,
                                                         size_t limit) {
  std::vector<std::vector<std::string>> out(1);
  size_t total = 0;
  for (const auto& id : ids) {
    size_t cost = id.size() + 2;
    if (cost > limit) {
      Log().Warnf("message ID length {} exceeds limit {}, removing from outgoing gossip", cost,
                  limit);
      continue;
    }
    total += cost;
    if (total > limit) {
      out.emplace_back();
      total = cost;
    }
    out.back().push_back(id);
  }
  return out;
}

void shufflePeers(std::vector<PeerId>& peers) { shuffle(peers); }
void shufflePeerInfo(std::vector<pb::PeerInfo>& peers) { shuffle(peers); }
void shuffleStrings(std::vector<std::string>& strs) { shuffle(strs); }

}  // namespace corvex::relay::network::pubsub
