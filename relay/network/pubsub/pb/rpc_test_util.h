// Random pubsub records for the tests: presence, set-empty bytes, every list length from 0
// to 3 and, when asked, unknown fields of every wire type at every level.
#pragma once

#include <random>
#include <string>

#include "relay/network/pubsub/pb/rpc.h"

namespace corvex::relay::network::pubsub::pb {

class RandomRecords {
 public:
  struct Options {
    bool unknown_fields = true;     // fields the records do not define, at every level
    bool ascii = false;             // printable text in strings and bytes
    bool published_schema = false;  // only what the published schema has: no added fields,
                                    // one topic per message, backoff below 2^53
  };
  explicit RandomRecords(uint32_t seed) : RandomRecords(seed, Options{}) {}
  RandomRecords(uint32_t seed, Options options) : rng_(seed), options_(options) {}

  RPC Rpc() {
    RPC r;
    for (int i = Count(); i > 0; i--) r.subscriptions.push_back(SubOpts());
    for (int i = Count(); i > 0; i--) r.publish.push_back(std::make_shared<Message>(Msg()));
    if (Coin()) r.control = Control();
    Unknown(&r.XXX_unrecognized, 4);
    return r;
  }

 private:
  RPC::SubOpts SubOpts() {
    RPC::SubOpts s;
    if (Coin()) s.subscribe = Coin();
    if (Coin()) s.topicid = Str();
    Unknown(&s.XXX_unrecognized, 3);
    return s;
  }
  Message Msg() {
    Message m;
    for (auto* f : {&m.from, &m.data, &m.seqno, &m.signature, &m.key}) {
      if (Coin()) *f = Raw();
    }
    if (options_.published_schema) {
      // The published codec has one topic per message and leaves an empty one out.
      m.topicIDs.push_back("t" + Str());
    } else {
      for (int i = Count(); i > 0; i--) m.topicIDs.push_back(Str());
    }
    Unknown(&m.XXX_unrecognized, 7);
    return m;
  }
  ControlMessage Control() {
    ControlMessage c;
    for (int i = Count(); i > 0; i--) {
      ControlIHave h;
      if (Coin()) h.topicID = Str();
      for (int j = Count(); j > 0; j--) h.messageIDs.push_back(Str());
      Unknown(&h.XXX_unrecognized, 3);
      c.ihave.push_back(h);
    }
    for (int i = Count(); i > 0; i--) {
      ControlIWant w;
      for (int j = Count(); j > 0; j--) w.messageIDs.push_back(Str());
      if (Coin() && !options_.published_schema) w.topicID = Str();
      c.iwant.push_back(w);
    }
    for (int i = Count(); i > 0; i--) {
      ControlGraft g;
      if (Coin()) g.topicID = Str();
      if (Coin() && !options_.published_schema) g.direction = static_cast<int32_t>(rng_());
      Unknown(&g.XXX_unrecognized, 3);
      c.graft.push_back(g);
    }
    for (int i = Count(); i > 0; i--) {
      ControlPrune p;
      if (Coin()) p.topicID = Str();
      for (int j = Count(); j > 0; j--) {
        PeerInfo pi;
        if (Coin()) pi.peerID = Raw();
        if (Coin()) pi.signedPeerRecord = Raw();
        Unknown(&pi.XXX_unrecognized, 3);
        p.peers.push_back(pi);
      }
      if (Coin()) {
        p.backoff =
            options_.published_schema ? rng_() : (static_cast<uint64_t>(rng_()) << 32) | rng_();
      }
      if (Coin() && !options_.published_schema) p.direction = Coin() ? -1 : 2;
      c.prune.push_back(p);
    }
    Unknown(&c.XXX_unrecognized, 5);
    return c;
  }

 protected:
  // Fields whose numbers the record does not define, in every wire type.
  void Unknown(Bytes* out, uint32_t first_free) {
    if (!options_.unknown_fields || rng_() % 3 != 0) return;
    uint32_t number = first_free + rng_() % 20;
    switch (rng_() % 5) {
      case 0:
        protowire::AppendVarint(out, protowire::MakeKey(number, protowire::WireType::kVarint));
        protowire::AppendVarint(out, rng_());
        break;
      case 1:
        protowire::AppendVarint(out, protowire::MakeKey(number, protowire::WireType::kFixed32));
        out->insert(out->end(), {1, 2, 3, 4});
        break;
      case 2:
        protowire::AppendVarint(out, protowire::MakeKey(number, protowire::WireType::kFixed64));
        out->insert(out->end(), 8, 9);
        break;
      case 3: {
        Bytes v = Raw();
        protowire::AppendVarint(out, protowire::MakeKey(number, protowire::WireType::kBytes));
        protowire::AppendVarint(out, v.size());
        out->insert(out->end(), v.begin(), v.end());
        break;
      }
      default:  // a group holding a varint and an empty nested group
        protowire::AppendVarint(out, protowire::MakeKey(number, protowire::WireType::kStartGroup));
        out->insert(out->end(), {0x08, 0x05, 0x0b, 0x0c});
        protowire::AppendVarint(out, protowire::MakeKey(number, protowire::WireType::kEndGroup));
    }
  }
  bool Coin() { return rng_() & 1; }
  int Count() { return static_cast<int>(rng_() % 4); }
  Bytes Raw() {
    Bytes b(rng_() % (rng_() % 8 == 0 ? 300 : 6));
    for (auto& x : b) {
      x = static_cast<uint8_t>(options_.ascii ? 'a' + rng_() % 26 : rng_());
    }
    return b;
  }
  std::string Str() {
    Bytes b = Raw();
    return std::string(b.begin(), b.end());
  }
  std::mt19937 rng_;
  Options options_;
};

}  // namespace corvex::relay::network::pubsub::pb
