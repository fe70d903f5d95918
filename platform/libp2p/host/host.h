// Host: a peer-to-peer node on TCP. It has an identity key, listens and dials, secures each
// connection with Noise, multiplexes it with yamux, answers and runs identify (and identify
// push) and ping, keeps a peer store, and hands streams to the code above by protocol ID.
//
// Upgrade of every connection, in clear then inside Noise:
//   multistream "/noise" → Noise XX → multistream "/yamux/1.0.0" → yamux session
// Each stream then starts with multistream-select for its protocol. Right after a connection
// is up, the host opens identify to the peer, as the peer does to it.
//
// Threads: one accepting thread; per connection one yamux reader thread; one thread per
// inbound stream runs the negotiation and then the handler, which may block as it likes.
// Handlers and callers may use the host from any thread. Stop ends everything and waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/error/error.h"
#include "platform/libp2p/crypto/keys.h"
#include "platform/libp2p/host/peer_store.h"
#include "platform/libp2p/host/tcp.h"
#include "platform/libp2p/host/yamux.h"
#include "platform/libp2p/multiaddr.h"
#include "platform/libp2p/peer_id.h"
#include "platform/sync/waitgroup.h"

namespace corvex::libp2p::host {

inline constexpr char kIdentifyProtocol[] = "/ipfs/id/1.0.0";
inline constexpr char kIdentifyPushProtocol[] = "/ipfs/id/push/1.0.0";
inline constexpr char kPingProtocol[] = "/ipfs/ping/1.0.0";
inline constexpr char kNoiseProtocol[] = "/noise";
inline constexpr char kYamuxProtocol[] = "/yamux/1.0.0";

struct HostOptions {
  crypto::PrivateKey identity;
  std::vector<Multiaddr> listen;  // e.g. /ip4/127.0.0.1/tcp/0
  std::string agent_version = "corvex/0.1.0";
  std::string protocol_version = "ipfs/0.1.0";
  // Where the host's log lines go; stderr when unset. Never given secrets.
  std::function<void(const std::string&)> log;
  std::chrono::milliseconds upgrade_timeout{10000};
  std::chrono::milliseconds dial_timeout{10000};
};

// Called with a negotiated inbound stream and the peer that opened it. The host closes the
// stream when the handler returns.
using StreamHandler = std::function<void(std::shared_ptr<YamuxStream>, const PeerId&)>;

class Host {
 public:
  explicit Host(HostOptions options);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  Status Start();
  void Stop();

  const PeerId& id() const { return id_; }
  // Bound listen addresses (ports resolved).
  std::vector<Multiaddr> Addrs() const;

  void SetStreamHandler(const std::string& protocol, StreamHandler handler);
  void RemoveStreamHandler(const std::string& protocol);
  // The protocols the host accepts, in order.
  std::vector<std::string> Protocols() const;

  // Dials `addr` unless already connected to its peer. When the address ends in /p2p/<id>,
  // the authenticated peer must be that one.
  Expected<PeerId> Connect(const Multiaddr& addr);
  // A new stream to `peer` for the first of `protocols` it accepts.
  Expected<std::shared_ptr<YamuxStream>> NewStream(const PeerId& peer,
                                                   const std::vector<std::string>& protocols);
  // One ping round trip on /ipfs/ping/1.0.0.
  Expected<std::chrono::nanoseconds> Ping(const PeerId& peer);
  // Waits until our identify of `peer` has completed on a live connection.
  bool WaitIdentified(const PeerId& peer, std::chrono::milliseconds timeout);
  bool Connected(const PeerId& peer) const;
  // Sends our current identify to every connected peer that accepts pushes.
  void PushIdentify();
  // Go-away on every connection to `peer`; open streams go on, no new ones.
  void GoAway(const PeerId& peer);
  void Disconnect(const PeerId& peer);

  PeerStore& peer_store() { return peers_; }

 private:
  struct Conn {
    explicit Conn(Multiaddr r) : remote(std::move(r)) {}
    std::shared_ptr<YamuxSession> session;
    PeerId peer;
    Multiaddr remote;
    bool outbound;
    std::atomic<int> inbound_pings{0};
    std::atomic<bool> identified{false};
  };

  void Log(const std::string& line) const;
  void AcceptLoop(TcpListener* listener);
  void UpgradeInbound(std::unique_ptr<TcpConn> tcp);
  Status AddConn(std::unique_ptr<SecureConn> sc, bool outbound);
  void OnStream(std::shared_ptr<Conn> conn, std::shared_ptr<YamuxStream> s);
  void RunIdentify(std::shared_ptr<Conn> conn);
  void ProcessIdentify(const Conn& conn, std::span<const uint8_t> merged_from);
  void HandleIdentify(std::shared_ptr<YamuxStream> s, const Conn& conn);
  void HandleIdentifyPush(std::shared_ptr<YamuxStream> s, const Conn& conn);
  void HandlePing(std::shared_ptr<YamuxStream> s, Conn& conn);
  std::vector<uint8_t> IdentifyFor(const Conn& conn);
  std::shared_ptr<Conn> ConnFor(const PeerId& peer) const;
  void Spawn(std::function<void()> fn);

  HostOptions opts_;
  PeerId id_;
  PeerStore peers_;
  sync::WaitGroup tasks_;

  mutable std::mutex mu_;
  std::condition_variable identified_cv_;
  std::map<std::string, StreamHandler> handlers_;
  std::vector<std::unique_ptr<TcpListener>> listeners_;
  std::vector<std::thread> accept_threads_;
  std::vector<std::shared_ptr<Conn>> conns_;
  uint64_t record_seq_ = 0;
  bool started_ = false, stopping_ = false;
};

}  // namespace corvex::libp2p::host
