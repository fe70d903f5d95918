#include "relay/network/pubsub/rpc_split.h"

#include <chrono>
#include <deque>
#include <utility>

#include "platform/protowire/record_fields.h"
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

// The encoded size of a length-delimited field of `n` bytes: its one-byte key, its length
// as a varint, and the bytes. Every field of an RPC that the split places is one of these.
size_t Framed(size_t n) { return protowire::LenField(n); }

// The parts under construction, each with its exact encoded size kept as items go in, so
// that no part is measured again. Each part is only ours until the split returns.
class Parts {
 public:
  Parts(const PeerId& from, size_t limit) : from_(from), limit_(limit) { Append(false); }

  // Puts an item whose own encoding is `s` bytes into the last part when that part then
  // still encodes to at most the limit, otherwise into a new one; returns the part that
  // takes it.
  RPC& Place(size_t s, bool control) {
    Part* last = &parts_.back();
    if (last->size + Growth(*last, s, control) > limit_) last = &AppendPart(control);
    last->size += Growth(*last, s, control);
    if (control) {
      if (!last->rpc->control) last->rpc->control.emplace();
      last->ctl = last->ctl.value_or(0) + Framed(s);
    }
    return *last->rpc;
  }
  // A new last part: empty, or holding an empty control part.
  RPC& Append(bool control) { return *AppendPart(control).rpc; }
  std::vector<RPCPtr> Take() {
    std::vector<RPCPtr> out;
    for (auto& p : parts_) out.push_back(std::move(p.rpc));
    return out;
  }

 private:
  struct Part {
    std::shared_ptr<RPC> rpc;
    size_t size = 0;            // rpc->Size()
    std::optional<size_t> ctl;  // rpc->control->Size(), when it has a control part
  };

  Part& AppendPart(bool control) {
    Part p{std::make_shared<RPC>(), 0, std::nullopt};
    p.rpc->from = from_;
    if (control) {
      p.rpc->control.emplace();
      p.ctl = 0;
      p.size = Framed(0);
    }
    parts_.push_back(std::move(p));
    return parts_.back();
  }
  // How much a part grows when an item of `s` bytes goes in: the item's key and length,
  // and for a control entry the control field's length growing, or the field appearing.
  static size_t Growth(const Part& p, size_t s, bool control) {
    if (!control) return Framed(s);
    if (!p.ctl) return Framed(Framed(s));
    return Framed(*p.ctl + Framed(s)) - Framed(*p.ctl);
  }

  const PeerId& from_;
  size_t limit_;
  std::deque<Part> parts_;  // a deque: a part handed out stays where it is
};

// The largest total cost of the IDs of one IWANT or IHAVE entry (with a topic field of
// `topic` bytes, or none) such that a part holding that entry alone stays within `limit`:
// the entry's own key and length, the control field's key and length, and the topic.
size_t IdBudget(size_t limit, std::optional<size_t> topic) {
  size_t overhead = 2 * (1 + protowire::VarintSize(limit)) + (topic ? Framed(*topic) : 0);
  return limit > overhead ? limit - overhead : 0;
}

}  // namespace

Expected<std::vector<RPCPtr>> fragmentRPC(const RPCPtr& rpc, size_t limit) {
  if (rpc->Size() < limit) return std::vector<RPCPtr>{rpc};
  Parts parts(rpc->from, limit);

  for (const auto& m : rpc->publish) {
    size_t s = m->Size();
    // A message that cannot travel even in a part of its own.
    if (Framed(s) > limit) {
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
    if (whole.Size() <= limit) {
      parts.Append(false).control = ctl;
      return parts.Take();
    }
  }
  for (const auto& g : ctl.graft) parts.Place(g.Size(), true).control->graft.push_back(g);
  for (const auto& p : ctl.prune) parts.Place(p.Size(), true).control->prune.push_back(p);
  for (const auto& iw : ctl.iwant) {
    for (auto& ids : fragmentMessageIds(iw.messageIDs, IdBudget(limit, std::nullopt))) {
      pb::ControlIWant e;
      e.messageIDs = std::move(ids);
      parts.Place(e.Size(), true).control->iwant.push_back(std::move(e));
    }
  }
  for (const auto& ih : ctl.ihave) {
    auto topic = ih.topicID ? std::optional<size_t>(ih.topicID->size()) : std::nullopt;
    for (auto& ids : fragmentMessageIds(ih.messageIDs, IdBudget(limit, topic))) {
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
    size_t cost = Framed(id.size());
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
