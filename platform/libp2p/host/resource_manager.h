// ResourceManager: what the peers of one host may make it hold, bounded in the scopes of the
// published libp2p resource-manager model:
//
//   system      everything the host holds
//   transient   what is nobody's yet: connections in their upgrade (their peer is known once
//               Noise has proved its key) and inbound streams whose protocol is not agreed
//   peer        the connections of one remote peer and their streams
//   connection  the streams of one connection
//   stream      the receive window of one stream: yamux's own bound, kYamuxMaxWindow
//
// Each scope counts connections, streams (inbound, outbound and in all), descriptors and
// memory: the receive window that streams have grown beyond the initial one, which a peer
// may fill. A reservation is made in a scope and in every scope above it (a connection's
// streams: the connection, its peer or the transient scope, the system), or in none: it is
// refused when one of them would pass its limit, with an error of kind kErrResourceLimit
// that names the first such scope and resource.
//
//   ResourceManager rm(ResourceLimits::Defaults());
//   auto conn = rm.OpenConn(/*inbound=*/true);  // refused: close the socket
//   ... the upgrade authenticates `peer` ...
//   if (auto st = (*conn)->SetPeer(peer); !st) ...  // the peer has its share: close
//   YamuxSession::Create(..., *conn);           // its streams and windows count in it
//
// A scope lives while its ConnScope does; destroying one gives back all it still holds. A
// peer's scope exists while it holds anything, so the table of peers is bounded by the
// connections.
//
// Thread safety: every method of both classes may be called from any thread; one lock of
// the manager's guards all counts, and nothing calls back out under it.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/error/error.h"
#include "platform/libp2p/host/yamux.h"
#include "platform/libp2p/peer_id.h"

namespace corvex::libp2p::host {

extern const Error kErrResourceLimit;  // "libp2p: resource limit reached"

// How much of each resource a scope holds.
struct ResourceCounts {
  int64_t conns_inbound = 0, conns_outbound = 0;
  int64_t streams_inbound = 0, streams_outbound = 0;
  int64_t fds = 0;
  int64_t memory = 0;
  int64_t conns() const { return conns_inbound + conns_outbound; }
  int64_t streams() const { return streams_inbound + streams_outbound; }
  bool empty() const { return conns() == 0 && streams() == 0 && fds == 0 && memory == 0; }
};

// The most a scope may hold of each; kNoLimit where it holds as much as those above allow.
struct ScopeLimit {
  static constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();
  int64_t conns_inbound = kNoLimit, conns_outbound = kNoLimit, conns = kNoLimit;
  int64_t streams_inbound = kNoLimit, streams_outbound = kNoLimit, streams = kNoLimit;
  int64_t fds = kNoLimit;
  int64_t memory = kNoLimit;
};

struct ResourceLimits {
  ScopeLimit system, transient, peer, conn;
  // Inbound streams of one connection in negotiation at once (they are also the transient
  // scope's inbound streams).
  int64_t conn_negotiating = ScopeLimit::kNoLimit;

  // Sized from what honest peers do, with room to spare: a relay with a few hundred peers,
  // each holding a handful of streams (pubsub, the live tree, DHT requests, identify, ping)
  // and now and then a hundred at once; a connection's streams may grow their windows to
  // the session's 64 MiB as before. The descriptors are half the process's limit.
  static ResourceLimits Defaults();
};

class ConnScope;

class ResourceManager {
 public:
  explicit ResourceManager(ResourceLimits limits = ResourceLimits::Defaults());
  ~ResourceManager();
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  // A new connection, its connection and descriptor held in the transient scope (and the
  // system's) until SetPeer moves them into its peer's.
  Expected<std::shared_ptr<ConnScope>> OpenConn(bool inbound);

  const ResourceLimits& limits() const;
  ResourceCounts system() const;
  ResourceCounts transient() const;
  ResourceCounts peer(const PeerId& p) const;  // zero for a peer that holds nothing
  size_t peers() const;                        // peer scopes held

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// One connection's scope: the connection itself, and its streams and their windows, which
// its yamux session asks it for (YamuxScope).
class ConnScope : public YamuxScope {
 public:
  ~ConnScope() override;
  ConnScope(const ConnScope&) = delete;
  ConnScope& operator=(const ConnScope&) = delete;

  // Moves the connection from the transient scope into `peer`'s; refused when the peer
  // has its share of connections or descriptors, the connection then staying transient.
  // Once only, before the connection has streams.
  Status SetPeer(const PeerId& peer);

  // A stream in the connection, its peer (or the transient scope) and the system.
  Status ReserveStream(bool inbound) override;
  void ReleaseStream(bool inbound) override;
  // Window growth, in the same scopes.
  bool ReserveMemory(int64_t bytes) override;
  void ReleaseMemory(int64_t bytes) override;

  // An inbound stream whose protocol is being agreed: one of the connection's streams in
  // negotiation and of the transient scope's streams, until EndNegotiation.
  Status BeginNegotiation();
  void EndNegotiation();
  // Takes one of `from`'s places in negotiation for this connection, the transient scope's
  // count unchanged; false when this connection holds its share already or `from` none.
  bool TakeNegotiation(ConnScope& from);

  bool inbound() const { return inbound_; }
  ResourceCounts usage() const;
  int64_t negotiating() const;

 private:
  friend class ResourceManager;
  ConnScope(std::shared_ptr<ResourceManager::State> state, bool inbound);

  std::shared_ptr<ResourceManager::State> state_;
  const bool inbound_;
  // Guarded by the manager's lock.
  ResourceCounts used_;
  int64_t negotiating_ = 0;
  bool has_peer_ = false;
  PeerId peer_;
};

}  // namespace corvex::libp2p::host
