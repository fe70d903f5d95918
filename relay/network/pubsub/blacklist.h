// Blacklist: the peers an engine refuses. MapBlacklist is a plain set.
//
// Thread safety: used by the event loop alone.
#pragma once

#include <set>

#include "platform/libp2p/peer_id.h"

namespace corvex::relay::network::pubsub {

class Blacklist {
 public:
  virtual ~Blacklist() = default;
  virtual bool Add(const libp2p::PeerId& p) = 0;
  virtual bool Contains(const libp2p::PeerId& p) const = 0;
};

class MapBlacklist : public Blacklist {
 public:
  bool Add(const libp2p::PeerId& p) override {
    peers_.insert(p);
    return true;
  }
  bool Contains(const libp2p::PeerId& p) const override { return peers_.count(p) > 0; }

 private:
  std::set<libp2p::PeerId> peers_;
};

}  // namespace corvex::relay::network::pubsub
