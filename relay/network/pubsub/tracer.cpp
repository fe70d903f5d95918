/*
 * Turns engine events into calls on the internal tracers and, when an event tracer is set, into
 * pb::TraceEvent records. A record starts in Event, which fills the common fields; the raising
 * method then emplaces the detail that matches the type and passes it to Trace on the caller's own
 * thread. Where an event has both audiences, the record goes out first and any Own check comes
 * after it. The tracer list and pointer are read without a lock, so AddInternal and SetEventTracer
 * have to be done before events start.
 */
#include "relay/network/pubsub/tracer.h"

#include <chrono>

namespace corvex::relay::network::pubsub {

using Type = pb::TraceEvent::Type;
using TE = pb::TraceEvent;

namespace {

pb::Bytes IdBytes(const PeerId& p) { return p.bytes(); }

std::vector<std::string> Topics(const pb::Message& m) {
  return {m.topicIDs.begin(), m.topicIDs.end()};
}

}  // namespace

TE pubsubTracer::Event(Type type) const {
  TE e;
  e.type = type;
  e.peerID = IdBytes(pid_);
  // Wall-clock nanoseconds since the system clock's epoch, so 1.5 s after it gives 1500000000.
  // That clock can be set back, so differences between records are not reliable durations.
  e.timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return e;
}

// Runs the ID function given at construction on each call; nothing is cached, so a summary of
// three messages runs it three times.
pb::Bytes pubsubTracer::MsgIdBytes(const pb::Message& m) const {
  auto id = msg_id_(m);
  return {id.begin(), id.end()};
}

// Copies what it needs from each part of the RPC, so the summary does not depend on the RPC's
// lifetime. An RPC with 2 messages, 1 subscription entry and no control part gives 2 entries, 1
// entry and an unset control.
TE::RPCMeta pubsubTracer::Meta(const RPC& rpc) const {
  TE::RPCMeta meta;
  for (const auto& m : rpc.publish) {
    TE::MessageMeta mm;
    mm.messageID = MsgIdBytes(*m);
    mm.topics = Topics(*m);
    meta.messages.push_back(std::move(mm));
  }
  for (const auto& s : rpc.subscriptions) {
    TE::SubMeta sm;
    sm.subscribe = s.subscribe;
    sm.topic = s.topicid;
    meta.subscription.push_back(std::move(sm));
  }
  // Stays unset when the RPC has no control part, so a reader can tell that from a control part
  // with empty lists.
  if (rpc.control) {
    auto& ctl = meta.control.emplace();
    auto ids = [](const std::vector<std::string>& in) {
      std::vector<pb::Bytes> out;
      for (const auto& id : in) out.emplace_back(id.begin(), id.end());
      return out;
    };
    for (const auto& ih : rpc.control->ihave) {
      TE::ControlIHaveMeta m;
      m.topic = ih.topicID;
      m.messageIDs = ids(ih.messageIDs);
      ctl.ihave.push_back(std::move(m));
    }
    for (const auto& iw : rpc.control->iwant) {
      TE::ControlIWantMeta m;
      m.messageIDs = ids(iw.messageIDs);
      ctl.iwant.push_back(std::move(m));
    }
    for (const auto& g : rpc.control->graft) {
      TE::ControlGraftMeta m;
      m.topic = g.topicID;
      ctl.graft.push_back(std::move(m));
    }
    for (const auto& pr : rpc.control->prune) {
      TE::ControlPruneMeta m;
      m.topic = pr.topicID;
      for (const auto& pi : pr.peers) {
        // Peers listed without an ID are skipped, so the record may name fewer peers than the
        // prune did: of three with one lacking an ID, two remain.
        if (pi.peerID) m.peers.push_back(*pi.peerID);
      }
      ctl.prune.push_back(std::move(m));
    }
  }
  return meta;
}

// Internal tracers have no matching call, so without an event tracer this returns before the
// message ID is computed.
void pubsubTracer::PublishMessage(const Message& m) {
  if (!tracer_) return;
  auto e = Event(Type::PUBLISH_MESSAGE);
  auto& d = e.publishMessage.emplace();
  d.messageID = MsgIdBytes(*m);
  d.topics = Topics(*m);
  tracer_->Trace(e);
}

void pubsubTracer::RecvRPC(const RPC& rpc) {
  if (!tracer_) return;
  auto e = Event(Type::RECV_RPC);
  auto& d = e.recvRPC.emplace();
  d.receivedFrom = IdBytes(rpc.from);
  d.meta = Meta(rpc);
  tracer_->Trace(e);
}

void pubsubTracer::SendRPC(const RPC& rpc, const PeerId& p) {
  if (!tracer_) return;
  auto e = Event(Type::SEND_RPC);
  auto& d = e.sendRPC.emplace();
  d.sendTo = IdBytes(p);
  d.meta = Meta(rpc);
  tracer_->Trace(e);
}

void pubsubTracer::DropRPC(const RPC& rpc, const PeerId& p) {
  if (!tracer_) return;
  auto e = Event(Type::DROP_RPC);
  auto& d = e.dropRPC.emplace();
  d.sendTo = IdBytes(p);
  d.meta = Meta(rpc);
  tracer_->Trace(e);
}

// The one event that produces no TraceEvent record; it goes to the internal tracers alone.
void pubsubTracer::ValidateMessage(const Message& m) {
  if (Own(m)) return;
  for (auto& t : internal_) t->ValidateMessage(m);
}
void pubsubTracer::RejectMessage(const Message& m, std::string_view reason) {
  if (tracer_) {
    auto e = Event(Type::REJECT_MESSAGE);
    auto& d = e.rejectMessage.emplace();
    d.messageID = MsgIdBytes(*m);
    d.receivedFrom = IdBytes(m.ReceivedFrom);
    // Copied because a string_view does not own its text, which the record might outlive.
    d.reason = std::string(reason);
    d.topics = Topics(*m);
    tracer_->Trace(e);
  }
  // The node's own messages stop here, after the record has gone out: the event tracer hears of
  // the rejection, the internal tracers do not.
  if (Own(m)) return;
  for (auto& t : internal_) t->RejectMessage(m, reason);
}
void pubsubTracer::DuplicateMessage(const Message& m) {
  if (tracer_) {
    auto e = Event(Type::DUPLICATE_MESSAGE);
    auto& d = e.duplicateMessage.emplace();
    d.messageID = MsgIdBytes(*m);
    d.receivedFrom = IdBytes(m.ReceivedFrom);
    d.topics = Topics(*m);
    tracer_->Trace(e);
  }
  if (Own(m)) return;
  for (auto& t : internal_) t->DuplicateMessage(m);
}
void pubsubTracer::DeliverMessage(const Message& m) {
  if (tracer_) {
    auto e = Event(Type::DELIVER_MESSAGE);
    auto& d = e.deliverMessage.emplace();
    d.messageID = MsgIdBytes(*m);
    d.topics = Topics(*m);
    tracer_->Trace(e);
  }
  if (Own(m)) return;
  for (auto& t : internal_) t->DeliverMessage(m);
}
void pubsubTracer::AddPeer(const PeerId& p, const std::string& protocol) {
  if (tracer_) {
    auto e = Event(Type::ADD_PEER);
    auto& d = e.addPeer.emplace();
    d.peerID = IdBytes(p);
    d.proto = protocol;
    tracer_->Trace(e);
  }
  // No Own check applies, since the event concerns a peer and not a message.
  for (auto& t : internal_) t->AddPeer(p, protocol);
}
void pubsubTracer::RemovePeer(const PeerId& p) {
  if (tracer_) {
    auto e = Event(Type::REMOVE_PEER);
    e.removePeer.emplace().peerID = IdBytes(p);
    tracer_->Trace(e);
  }
  for (auto& t : internal_) t->RemovePeer(p);
}
void pubsubTracer::Join(const std::string& topic) {
  if (tracer_) {
    auto e = Event(Type::JOIN);
    e.join.emplace().topic = topic;
    tracer_->Trace(e);
  }
  for (auto& t : internal_) t->Join(topic);
}
void pubsubTracer::Leave(const std::string& topic) {
  if (tracer_) {
    auto e = Event(Type::LEAVE);
    e.leave.emplace().topic = topic;
    tracer_->Trace(e);
  }
  for (auto& t : internal_) t->Leave(topic);
}
void pubsubTracer::Graft(const PeerId& p, const std::string& topic) {
  if (tracer_) {
    auto e = Event(Type::GRAFT);
    auto& d = e.graft.emplace();
    d.peerID = IdBytes(p);
    d.topic = topic;
    tracer_->Trace(e);
  }
  for (auto& t : internal_) t->Graft(p, topic);
}
void pubsubTracer::Prune(const PeerId& p, const std::string& topic) {
  if (tracer_) {
    auto e = Event(Type::PRUNE);
    auto& d = e.prune.emplace();
    d.peerID = IdBytes(p);
    d.topic = topic;
    tracer_->Trace(e);
  }
  for (auto& t : internal_) t->Prune(p, topic);
}

}  // namespace corvex::relay::network::pubsub
