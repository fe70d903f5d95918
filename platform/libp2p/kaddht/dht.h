// Dht: a Kademlia DHT on /ipfs/kad/1.0.0 over our host, able to speak with the other libp2p
// stacks' DHTs.
//
// Modes. A server registers the protocol (so identify lists it) and answers FIND_NODE,
// GET_PROVIDERS, ADD_PROVIDER, GET_VALUE, PUT_VALUE (and echoes the old PING); a client
// answers nothing (a stream for the protocol is refused) and only asks. In automatic mode
// the DHT serves while the host announces a public address and is a client otherwise; it
// looks again at every refresh.
//
// Routing table. Only servers enter it: a peer whose identify lists the protocol is asked a
// FIND_NODE for its own ID and enters when it answers (an empty answer is accepted only while
// our table holds fewer than k peers). Peers that answer our lookups are renewed; peers that
// fail a query, or stop listing the protocol, leave.
//
// Lookups are iterative: the k closest peers we know are asked, `alpha` at a time, and
// each answer's closer peers join the candidates, until the k closest seen have all
// answered or failed. Each request waits `rpc_timeout` for its answer.
//
// Refresh. `Bootstrap` asks for a refresh and returns; one also runs every minute for the
// buckets whose time has come (see RoutingTable), and a full one every `refresh_interval`.
// A refresh connects the bootstrap peers when the table is empty, looks up our own ID, then
// a random ID in each bucket due, and asks the stale members again.
//
// What a peer can make us spend is bounded: requests of at most kMaxRequestSize, at most
// `max_streams_per_peer` of its DHT streams at once (more are reset), a stream idle for
// `idle_timeout` is reset, each answer we read at most kMaxResponseSize with at most 1000
// peers, of which we keep at most `max_addrs_per_peer` addresses each; provider and record
// stores have their own bounds. A request that does not decode, names a key of the wrong
// form or carries a record for another key (or one its namespace's validator refuses) is
// answered by a reset; nothing is stored.
//
// Threads: everything runs on the DHT's task group (the refresh task, the admission task,
// lookups' workers, provider searches) or on the host's stream threads (requests). Every
// public method may be called from any thread. The host must outlive the Dht; Stop (or the
// destructor) ends all of the DHT's work and waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/libp2p/addr_info.h"
#include "platform/libp2p/host/host.h"
#include "platform/libp2p/kaddht/message.h"
#include "platform/libp2p/kaddht/providers.h"
#include "platform/libp2p/kaddht/records.h"
#include "platform/libp2p/kaddht/routing_table.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"

namespace corvex::libp2p::kaddht {

enum class Mode { kAuto, kClient, kServer };

struct DhtOptions {
  Mode mode = Mode::kAuto;
  std::string protocol = kProtocol;
  size_t bucket_size = 20;  // k
  int alpha = 3;            // requests in flight per lookup
  sync::Duration rpc_timeout = 10s;
  sync::Duration idle_timeout = 60s;
  sync::Duration refresh_interval = 10min;
  sync::Duration refresh_query_timeout = 10s;
  int max_streams_per_peer = 32;  // as many as the js stack lets one connection open for the DHT
  size_t max_addrs_per_peer = 16;
  // Dialled by a refresh that finds the table empty.
  std::vector<AddrInfo> bootstrap_peers;
  ProviderStoreOptions providers;
  RecordStoreOptions records;
  // Namespaces whose records we take; "pk" when unset.
  std::shared_ptr<const Validators> validators;
  // Where the DHT's log lines go; stderr when unset.
  std::function<void(const std::string&)> log;
};

extern const Error kErrNotFound;   // "dht: routing: not found"
extern const Error kErrNoPeers;    // "dht: no peers in the routing table to ask"
extern const Error kErrDhtClosed;  // "dht: closed"

class Dht {
 public:
  // `host` must outlive the Dht.
  Dht(host::Host& host, DhtOptions options);
  ~Dht();
  Dht(const Dht&) = delete;
  Dht& operator=(const Dht&) = delete;

  // Chooses the mode, starts the refresh and admission tasks and takes in the peers the host
  // has identified already. Called once.
  Status Start();
  void Stop();

  bool server_mode() const { return server_.load(); }
  const PeerId& self() const { return self_; }
  RoutingTable& routing_table() { return table_; }
  ProviderStore& provider_store() { return providers_; }
  // The streams of `peer` the server is serving now (each counts until its handler ends).
  int inbound_streams(const PeerId& peer) const;

  // Asks for a refresh; does not wait for it.
  void Bootstrap();
  // One full refresh now, on this thread.
  Status Refresh(const sync::Context& ctx);

  // The k closest servers to `key` that answered, closest first.
  Expected<std::vector<PeerId>> GetClosestPeers(const sync::Context& ctx,
                                                std::span<const uint8_t> key);
  // The addresses of `id`, from a peer that knows them (kErrNotFound when no one does).
  Expected<AddrInfo> FindPeer(const sync::Context& ctx, const PeerId& id);
  // Announces us as a provider of `key` (a multihash; for a CID, its multihash) to the k
  // closest servers and keeps the record ourselves. Fails when no server took it. Returns
  // once the record is sent: ADD_PROVIDER has no answer, so a server may store it a moment
  // after another peer has asked it for the key's providers.
  Status Provide(const sync::Context& ctx, const std::vector<uint8_t>& key);
  // Providers of `key`, ours first, then as the lookup finds them; at most `count` (at least
  // one). The channel is closed when the search ends, by itself, at `count`, or with ctx.
  std::shared_ptr<sync::Chan<AddrInfo>> FindProvidersAsync(const sync::Context& ctx,
                                                           const std::vector<uint8_t>& key,
                                                           size_t count);
  // Stores a record (validated first) with us and with the k closest servers.
  Status PutValue(const sync::Context& ctx, const std::vector<uint8_t>& key,
                  const std::vector<uint8_t>& value);
  // The best valid value of `key`, ours or the first found on the way.
  Expected<std::vector<uint8_t>> GetValue(const sync::Context& ctx,
                                          const std::vector<uint8_t>& key);

  // Checks whether `peer` serves the DHT and admits it to the routing table if so. Queued;
  // returns at once.
  void ConsiderPeer(const PeerId& peer);

 private:
  struct Candidate;
  // Called with every answer of a lookup, under the lookup's lock (keep it short); true
  // ends the lookup.
  using OnReply = std::function<bool(const PeerId&, const Message&)>;

  void Log(const std::string& line) const;
  // A child of ctx that the Dht's Stop cancels too.
  std::pair<sync::Context, sync::CancelFunc> Linked(const sync::Context& ctx);

  // Client side. One request on a new stream within rpc_timeout; the answer's bytes when
  // `want_reply` (ADD_PROVIDER has none).
  Expected<std::vector<uint8_t>> Exchange(const sync::Context& ctx, const PeerId& peer,
                                          const Message& request, bool want_reply);
  Expected<Message> Rpc(const sync::Context& ctx, const PeerId& peer, const Message& request);
  Status Send(const sync::Context& ctx, const PeerId& peer, const Message& request);
  Expected<std::vector<AddrInfo>> Lookup(const sync::Context& ctx, std::span<const uint8_t> key,
                                         MessageType type, const OnReply& on_reply);
  std::optional<AddrInfo> FromEntry(const PeerEntry& e) const;
  PeerEntry ToEntry(const PeerId& id, const std::vector<Multiaddr>& addrs) const;
  std::vector<Multiaddr> OwnAddrs() const;
  void Remember(const AddrInfo& info);

  // Server side.
  void SetServer(bool on);
  // Counts a request stream in, unless the Dht is stopping or the peer has too many open.
  bool Enter(const PeerId& from);
  // Serves a stream that Enter let in, and counts it out.
  void HandleStream(std::shared_ptr<host::YamuxStream> s, const PeerId& from);
  // The answer to a request (nullopt: none is sent), or the reason it is refused.
  Expected<std::optional<Message>> Answer(const PeerId& from, const Message& req);
  std::vector<PeerEntry> CloserPeers(std::span<const uint8_t> key, const PeerId& requester) const;

  // Background work.
  void RefreshLoop(std::stop_token stop);
  // refresh_mu_ held.
  Status RefreshLocked(const sync::Context& ctx, bool full);
  void AdmitLoop();
  void Admit(const PeerId& peer);
  bool WantServer() const;

  host::Host& host_;
  const DhtOptions opts_;
  const PeerId self_;
  std::shared_ptr<const Validators> validators_;
  RoutingTable table_;
  ProviderStore providers_;
  RecordStore records_;
  std::atomic<bool> server_{false};
  std::mutex mode_mu_;  // one mode change at a time
  struct Gate {
    explicit Gate(Dht* d) : dht(d) {}
    std::mutex mu;
    Dht* dht;  // null once the Dht stops
  };
  const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>(this);

  sync::Context stop_ctx_;
  sync::CancelFunc stop_;
  sync::Chan<PeerId> admit_q_{256};
  sync::Chan<bool> refresh_q_{1};
  std::mutex refresh_mu_;  // one refresh at a time
  uint64_t observer_ = 0;

  mutable std::mutex mu_;
  std::condition_variable handlers_cv_;
  std::map<PeerId, int> inbound_;  // open DHT streams per peer
  int handlers_ = 0;               // requests being served
  bool started_ = false, stopped_ = false;

  // Last member: joined first, while everything its tasks use still lives.
  sync::TaskGroup tasks_;
};

}  // namespace corvex::libp2p::kaddht
