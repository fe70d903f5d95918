// Random trace records for the tests, built with the same presence, list-length, byte and
// unknown-field choices as the random RPC records.
#pragma once

#include "relay/network/pubsub/pb/rpc_test_util.h"
#include "relay/network/pubsub/pb/trace.h"

namespace corvex::relay::network::pubsub::pb {

// Builds events and batches from the draws of the base class. The records depend on the order of
// the draws: adding, dropping or moving one gives a seed different records from there on. Each
// number passed to Unknown is one past the record's highest field, such as 17 for an event whose
// last field is prune, 16. A lower number could hit a known field, which would be decoded as that
// field and not kept as unknown. Raise it when a record gains a field.
class RandomTraces : public RandomRecords {
 public:
  struct TraceOptions {
    bool any_type = false;  // `type` beyond the named kinds, negative ones included
  };
  RandomTraces(uint32_t seed, Options options) : RandomRecords(seed, options) {}
  RandomTraces(uint32_t seed, Options options, TraceOptions trace)
      : RandomRecords(seed, options), trace_(trace) {}

  TraceEventBatch Batch() {
    TraceEventBatch b;
    // Count is drawn once, when the loop starts, and then counted down; calling it in the
    // condition would draw a new length at each step.
    for (int i = Count(); i > 0; i--) b.batch.push_back(Event());
    Unknown(&b.XXX_unrecognized, 2);
    return b;
  }

  TraceEvent Event() {
    using TE = TraceEvent;
    TE e;
    if (Coin()) {
      // Covers 0 to 12, PUBLISH_MESSAGE to PRUNE; the 13 has to grow with the list of kinds.
      int32_t v = static_cast<int32_t>(rng_() % 13);
      // Without any_type the extra coin is not drawn, so the same seed gives different records
      // under the two settings.
      if (trace_.any_type && Coin()) v = static_cast<int32_t>(rng_());
      e.type = static_cast<TE::Type>(v);
    }
    if (Coin()) e.peerID = Raw();
    // Two draws fill the upper and the lower half, so negative timestamps come up as well.
    if (Coin()) e.timestamp = static_cast<int64_t>((uint64_t{rng_()} << 32) | rng_());
    // About three detail records per event, any of them.
    auto maybe = [&](auto* slot, auto fill) {
      if (rng_() % 5 == 0) fill(slot->emplace());
    };
    maybe(&e.publishMessage, [&](TE::PublishMessage& m) { IdTopics(&m, 3); });
    maybe(&e.rejectMessage, [&](TE::RejectMessage& m) {
      if (Coin()) m.messageID = Raw();
      if (Coin()) m.receivedFrom = Raw();
      if (Coin()) m.reason = Str();
      Strings(&m.topics);
      Unknown(&m.XXX_unrecognized, 5);
    });
    maybe(&e.duplicateMessage, [&](TE::DuplicateMessage& m) {
      if (Coin()) m.messageID = Raw();
      if (Coin()) m.receivedFrom = Raw();
      Strings(&m.topics);
      Unknown(&m.XXX_unrecognized, 4);
    });
    maybe(&e.deliverMessage, [&](TE::DeliverMessage& m) { IdTopics(&m, 3); });
    maybe(&e.addPeer, [&](TE::AddPeer& m) {
      if (Coin()) m.peerID = Raw();
      if (Coin()) m.proto = Str();
      Unknown(&m.XXX_unrecognized, 3);
    });
    maybe(&e.removePeer, [&](TE::RemovePeer& m) {
      if (Coin()) m.peerID = Raw();
      Unknown(&m.XXX_unrecognized, 2);
    });
    maybe(&e.recvRPC, [&](TE::RecvRPC& m) { PeerMeta(&m.receivedFrom, &m); });
    maybe(&e.sendRPC, [&](TE::SendRPC& m) { PeerMeta(&m.sendTo, &m); });
    maybe(&e.dropRPC, [&](TE::DropRPC& m) { PeerMeta(&m.sendTo, &m); });
    maybe(&e.join, [&](TE::Join& m) { Topic(&m, 2); });
    // Leave keeps its topic under number 2, where Join uses 1, so its free numbers start at 3.
    maybe(&e.leave, [&](TE::Leave& m) { Topic(&m, 3); });
    maybe(&e.graft, [&](TE::Graft& m) { PeerTopic(&m); });
    maybe(&e.prune, [&](TE::Prune& m) { PeerTopic(&m); });
    Unknown(&e.XXX_unrecognized, 17);
    return e;
  }

 private:
  using TE = TraceEvent;

  template <typename R>
  void IdTopics(R* m, uint32_t first_free) {
    if (Coin()) m->messageID = Raw();
    Strings(&m->topics);
    Unknown(&m->XXX_unrecognized, first_free);
  }
  template <typename R>
  void Topic(R* m, uint32_t first_free) {
    if (Coin()) m->topic = Str();
    Unknown(&m->XXX_unrecognized, first_free);
  }
  template <typename R>
  void PeerTopic(R* m) {
    if (Coin()) m->peerID = Raw();
    if (Coin()) m->topic = Str();
    Unknown(&m->XXX_unrecognized, 3);
  }
  // The peer field comes as a pointer because its name differs: receivedFrom in RecvRPC, sendTo in
  // SendRPC and DropRPC.
  template <typename R>
  void PeerMeta(std::optional<Bytes>* peer, R* m) {
    if (Coin()) *peer = Raw();
    if (Coin()) m->meta = Meta();
    Unknown(&m->XXX_unrecognized, 3);
  }
  void Strings(std::vector<std::string>* out) {
    for (int i = Count(); i > 0; i--) out->push_back(Str());
  }
  void Raws(std::vector<Bytes>* out) {
    for (int i = Count(); i > 0; i--) out->push_back(Raw());
  }
  TE::RPCMeta Meta() {
    TE::RPCMeta r;
    for (int i = Count(); i > 0; i--) {
      TE::MessageMeta m;
      IdTopics(&m, 3);
      r.messages.push_back(m);
    }
    for (int i = Count(); i > 0; i--) {
      TE::SubMeta s;
      // The first coin decides presence and the second the value, so a set false, which must be
      // written, occurs beside an unset one.
      if (Coin()) s.subscribe = Coin();
      if (Coin()) s.topic = Str();
      Unknown(&s.XXX_unrecognized, 3);
      r.subscription.push_back(s);
    }
    // The four lists can all come out empty, so a control record that is present but empty is
    // possible too.
    if (Coin()) {
      TE::ControlMeta c;
      for (int i = Count(); i > 0; i--) {
        TE::ControlIHaveMeta h;
        if (Coin()) h.topic = Str();
        Raws(&h.messageIDs);
        Unknown(&h.XXX_unrecognized, 3);
        c.ihave.push_back(h);
      }
      for (int i = Count(); i > 0; i--) {
        TE::ControlIWantMeta w;
        Raws(&w.messageIDs);
        Unknown(&w.XXX_unrecognized, 2);
        c.iwant.push_back(w);
      }
      for (int i = Count(); i > 0; i--) {
        TE::ControlGraftMeta g;
        Topic(&g, 2);
        c.graft.push_back(g);
      }
      for (int i = Count(); i > 0; i--) {
        TE::ControlPruneMeta p;
        if (Coin()) p.topic = Str();
        Raws(&p.peers);
        Unknown(&p.XXX_unrecognized, 3);
        c.prune.push_back(p);
      }
      Unknown(&c.XXX_unrecognized, 5);
      r.control = c;
    }
    Unknown(&r.XXX_unrecognized, 4);
    return r;
  }

  TraceOptions trace_;
};

}  // namespace corvex::relay::network::pubsub::pb
