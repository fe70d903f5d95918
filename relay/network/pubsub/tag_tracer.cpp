/*
 * Turns pubsub events into connection manager tags, so that useful peers are favoured when
 * connections are trimmed. Mesh and direct peers are protected by named tags, while deliveries
 * bump a decaying tag per joined topic. ValidateMessage opens an entry for a message,
 * DuplicateMessage adds senders to it, and a delivery or a rejection after validation removes it.
 * The mutex guards both the tag map and these entries.
 */
#include "relay/network/pubsub/tag_tracer.h"

#include <fmt/format.h>

#include <mutex>

#include "relay/network/pubsub/log.h"

namespace corvex::relay::network::pubsub {

namespace {
constexpr char kDirectTag[] = "pubsub:<direct>";
std::string MeshTag(const std::string& topic) { return "pubsub:" + topic; }
}  // namespace

tagTracer::tagTracer(libp2p::host::ConnManager* cmgr) : cmgr_(cmgr), decayer_(cmgr->decayer()) {
  if (decayer_ == nullptr) {
    Log().Warn(
        "connection manager does not support decaying tags, delivery tags will not be applied");
  }
}

std::shared_ptr<tagTracer> newTagTracer(libp2p::host::ConnManager* cmgr) {
  return std::make_shared<tagTracer>(cmgr);
}

void tagTracer::Start(MsgIdFunction msg_id, std::unordered_set<PeerId> direct) {
  msgID_ = msg_id;
  direct_ = std::move(direct);
}

void tagTracer::tagMeshPeer(const PeerId& p, const std::string& topic) {
  // The tag names the topic, so pruning a peer from one mesh leaves its protection for others in
  // place.
  cmgr_->Protect(p, MeshTag(topic));
}

void tagTracer::untagMeshPeer(const PeerId& p, const std::string& topic) {
  cmgr_->Unprotect(p, MeshTag(topic));
}

void tagTracer::addDeliveryTag(const std::string& topic) {
  // Without a decayer no topic gets an entry, so bumpDeliveryTag then returns an error for each
  // topic.
  if (decayer_ == nullptr) return;
  std::unique_lock lock(mu_);
  auto tag = decayer_->RegisterDecayingTag(
      "pubsub-deliveries:" + topic, GossipSubConnTagDecayInterval,
      libp2p::host::DecayFixed(GossipSubConnTagDecayAmount),
      libp2p::host::BumpSumBounded(0, GossipSubConnTagMessageDeliveryCap));
  if (!tag) {
    Log().Warnf("unable to create decaying delivery tag: {}", tag.error().message());
    return;
  }
  decaying_[topic] = *tag;
}

void tagTracer::removeDeliveryTag(const std::string& topic) {
  std::unique_lock lock(mu_);
  auto it = decaying_.find(topic);
  if (it == decaying_.end()) return;
  if (auto st = it->second->Close(); !st) {
    Log().Warnf("error closing decaying connmgr tag: {}", st.error().message());
  }
  // Erased even when Close failed, so later bumps for the topic find no tag.
  decaying_.erase(it);
}

Status tagTracer::bumpDeliveryTag(const PeerId& p, const std::string& topic) {
  // A shared lock is enough, as the map is only read here.
  std::shared_lock lock(mu_);
  auto it = decaying_.find(topic);
  if (it == decaying_.end()) {
    return Fail(fmt::format("no decaying tag registered for topic {}", topic));
  }
  return it->second->Bump(p, GossipSubConnTagBumpMessageDelivery);
}

void tagTracer::bumpTagsForMessage(const PeerId& p, const Message& m) {
  for (const auto& topic : m->topicIDs) {
    if (auto st = bumpDeliveryTag(p, topic); !st) {
      Log().Warnf("error bumping delivery tag: {}", st.error().message());
    }
  }
}

std::vector<PeerId> tagTracer::nearFirstPeers(const Message& m) {
  std::unique_lock lock(mu_);
  auto it = nearFirst_.find(msgID_(*m));
  if (it == nearFirst_.end()) return {};
  // Returns a copy, so the caller can go through the peers after the lock is released.
  return {it->second.begin(), it->second.end()};
}

void tagTracer::AddPeer(const PeerId& p, const std::string&) {
  if (direct_.count(p) > 0) cmgr_->Protect(p, kDirectTag);
}

void tagTracer::Join(const std::string& topic) { addDeliveryTag(topic); }
void tagTracer::Leave(const std::string& topic) { removeDeliveryTag(topic); }
void tagTracer::Graft(const PeerId& p, const std::string& topic) { tagMeshPeer(p, topic); }
void tagTracer::Prune(const PeerId& p, const std::string& topic) { untagMeshPeer(p, topic); }

void tagTracer::ValidateMessage(const Message& m) {
  std::unique_lock lock(mu_);
  // try_emplace leaves an existing entry alone, so senders already noted are kept.
  nearFirst_.try_emplace(msgID_(*m));
}

void tagTracer::DuplicateMessage(const Message& m) {
  std::unique_lock lock(mu_);
  auto it = nearFirst_.find(msgID_(*m));
  // Without an entry the copy came before validation or after the verdict, and its sender earns
  // nothing.
  if (it != nearFirst_.end()) it->second.insert(m.ReceivedFrom);
}

void tagTracer::DeliverMessage(const Message& m) {
  // The peers are copied out first because the bumps lock mu_ themselves; holding it across them
  // would lock the same mutex twice in one thread.
  auto near = nearFirstPeers(m);
  bumpTagsForMessage(m.ReceivedFrom, m);
  for (const auto& p : near) bumpTagsForMessage(p, m);
  std::unique_lock lock(mu_);
  nearFirst_.erase(msgID_(*m));
}

void tagTracer::RejectMessage(const Message& m, std::string_view reason) {
  // Other reasons leave the entry alone, since another copy with the same ID may still be in
  // validation.
  if (reason != RejectValidationFailed && reason != RejectValidationIgnored &&
      reason != RejectValidationThrottled) {
    return;
  }
  std::unique_lock lock(mu_);
  nearFirst_.erase(msgID_(*m));
}

}  // namespace corvex::relay::network::pubsub
