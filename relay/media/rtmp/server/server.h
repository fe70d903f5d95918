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
// closed, once that one has been served kPendingGrace (so a client that dawdles through
// its phases cannot keep out one that does not, nor can one that connects again and again
// push out one that has just come). Until then the accept loop takes no new connection,
// and the clients wait in the listen queue in the order they came. While a publisher is
// active a new connection is closed before any handshake byte. The publisher's life
// reaches the owner through three hooks: accepted (on the connection's task, without the
// lock), each new TS segment (on the segmenter's task), and closed (on the segmenter's
// task, once its sender has ended, with the server lock held: it must not call back into
// the server). The closed hook runs once per accepted publisher, which makes the server
// idle again.
//
// Thread safety: the hooks are installed before Serve; Serve runs on one task; Active may
// be asked from any task. The destructor closes connections still in their command phase
// and waits for the connection tasks; it does not stop Serve (close its listener for
// that) and must not run on a hook.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error/error.h"
#include "platform/net/tcp.h"
#include "platform/sync/work_queue.h"
#include "relay/media/hls/source.h"
#include "relay/media/log/log.h"
#include "relay/media/rtmp/server/rtmp_stream.h"

namespace corvex::relay::media::rtmp::server {

// Connections served at once before one of them becomes the publisher, and how long each
// is served before a newer one may take its place.
inline constexpr size_t kMaxPendingConns = 8;
inline constexpr auto kPendingGrace = std::chrono::seconds(2);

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

  // The accept loop, until the listener is closed (then net::kErrClosed; a loop waiting for
  // room sees it within a quarter of a second). A failed accept (a full descriptor table)
  // is logged and tried again after a pause. When the system refuses the connections'
  // threads, it returns that error before accepting anything.
  Error Serve(net::TcpListener& listener);
  // One connection on the calling thread, as Serve serves each one it accepts on a task:
  // the handshake and command phase, then the publisher's attach. For connections that
  // come from elsewhere than a listener (a session replayed from memory).
  void ServeConn(const std::shared_ptr<net::Connection>& conn);

  // Whether a publisher is active.
  bool Active() const;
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
  using Clock = std::chrono::steady_clock;
  static constexpr auto kAdmitPoll = std::chrono::milliseconds(250);
  // Makes room for a new connection, closing the oldest when kMaxPendingConns are served
  // and it has had its grace: nullopt when there is room, else when to look again;
  // pendingMu_ held.
  std::optional<Clock::time_point> admitLocked(Clock::time_point now);
  // Closes a connection that came while a publisher is active.
  static void refuse(net::Connection& conn);

  struct Pending {
    std::shared_ptr<net::Connection> conn;
    Clock::time_point since;
    bool evicted = false;  // closed to make room, its task not yet ended
  };
  std::mutex pendingMu_;
  std::condition_variable pendingFreed_;  // a pending connection's task has ended
  // Connections before they become the publisher, oldest first; guarded by pendingMu_.
  std::map<uint64_t, Pending> pending_;
  uint64_t nextPending_ = 0;
  // The connections' tasks: as many at work as may be pending, as many more waiting for the
  // ones let go to end.
  sync::WorkQueue connQueue_{kMaxPendingConns, kMaxPendingConns};
};

}  // namespace corvex::relay::media::rtmp::server
