// Server: the RTMP ingest of the node's own stream. It takes connections from local
// broadcasters, lets exactly one at a time become the publisher, files that publisher's
// reader under "<application>/<name>" in its registry and attaches an HLS segmenter
// (hls::Source) to it as the stream's writer. Every publisher gets the server's `name`
// as its stream name, whatever it asked for; a client that plays is taken as the
// publisher in the same way.
//
// Connections go through the handshake and the command phase side by side, without the
// server lock, the handshake within its steps' deadlines and the command phase within one
// deadline of its own (ConnServer::kCommandPhaseTimeout); the first to end its command
// phase becomes the publisher, and any other that ends it while a publisher is active is
// closed. At most kMaxPendingConns connections are served at once before they become the
// publisher: one more takes the place of the one that has been at it longest, which is
// closed (so a client that dawdles through its phases cannot keep out one that does not),
// and while the closed ones have not yet ended, twice that many in all; beyond it a new
// connection is closed at once. While a publisher is active a new connection is closed
// before any handshake byte. The publisher's life reaches the owner
// through three hooks: accepted (on the connection's task, without the lock), each new
// TS segment (on the segmenter's task), and closed (on the segmenter's task, once its
// sender has ended, with the server lock held: it must not call back into the server).
// The closed hook runs once per accepted publisher, which makes the server idle again.
//
// Thread safety: the hooks are installed before Serve; Serve runs on one task; Active may
// be asked from any task. The destructor closes connections still in their command phase
// and waits for the connection tasks; it does not stop Serve (close its listener for
// that) and must not run on a hook.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/error/error.h"
#include "platform/net/tcp.h"
#include "platform/sync/work_queue.h"
#include "relay/media/hls/source.h"
#include "relay/media/log/log.h"
#include "relay/media/rtmp/server/rtmp_stream.h"

namespace corvex::relay::media::rtmp::server {

// Connections served at once before one of them becomes the publisher.
inline constexpr size_t kMaxPendingConns = 8;

class Server {
 public:
  using Hook = std::function<void()>;

  // `segmenter_log` receives the segmenters' lines (the node's "Segmenter" logger).
  Server(std::string name, std::shared_ptr<RtmpStream> rtmpStream, log::Sink segmenter_log = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void OnRTMPAccepted(Hook hook) { state_->onRTMPAccepted = std::move(hook); }
  void OnNewTS(hls::Source::OnNewTS hook) { state_->onNewTS = std::move(hook); }
  void OnRTMPClosed(Hook hook) { state_->onRTMPClosed = std::move(hook); }

  // The accept loop, until the listener is closed (then net::kErrClosed). A failed accept
  // (a full descriptor table) is logged and tried again after a pause. When the system
  // refuses the connections' threads, it returns that error before accepting anything.
  Error Serve(net::TcpListener& listener);
  // One connection on the calling thread, as Serve serves each one it accepts on a task:
  // the handshake and command phase, then the publisher's attach. For connections that
  // come from elsewhere than a listener (a session replayed from memory).
  void ServeConn(const std::shared_ptr<net::Connection>& conn);

  // Whether a publisher is active.
  bool Active() const;
  // Connections closed to make room for a newer one, and closed at accept because twice
  // kMaxPendingConns were still being served.
  uint64_t EvictedConns();
  uint64_t RefusedConns();
  const std::string& name() const { return name_; }
  RtmpStream& rtmpStream() { return *rtmpStream_; }

 private:
  // What the segmenters' close hooks need; it outlives the server while one runs.
  struct State {
    mutable std::mutex mu;  // the server lock
    bool active = false;
    Hook onRTMPAccepted;
    hls::Source::OnNewTS onNewTS;
    Hook onRTMPClosed;
  };

  std::string name_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<RtmpStream> rtmpStream_;
  log::Sink segmenterLog_;
  // The stream's segment names, the same for every publisher connection.
  std::shared_ptr<hls::SegmentNames> segmentNames_ = std::make_shared<hls::SegmentNames>();
  // Whether a new connection may be served, closing the oldest when kMaxPendingConns are;
  // pendingMu_ held.
  bool admitLocked();

  struct Pending {
    std::shared_ptr<net::Connection> conn;
    bool evicted = false;  // closed to make room, its task not yet ended
  };
  std::mutex pendingMu_;
  // Connections before they become the publisher, oldest first; guarded by pendingMu_ with
  // the counts below.
  std::map<uint64_t, Pending> pending_;
  uint64_t nextPending_ = 0;
  uint64_t evictedConns_ = 0, refusedConns_ = 0;
  // The connections' tasks: as many at work as may be pending, as many more waiting for the
  // ones let go to end.
  sync::WorkQueue connQueue_{kMaxPendingConns, kMaxPendingConns};
};

}  // namespace corvex::relay::media::rtmp::server
