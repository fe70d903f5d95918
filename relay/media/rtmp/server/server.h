// Server: the RTMP ingest of the node's own stream. It takes connections from local
// broadcasters, lets exactly one at a time become the publisher, files that publisher's
// reader under "<application>/<name>" in its registry and attaches an HLS segmenter
// (hls::Source) to it as the stream's writer. Every publisher gets the server's `name`
// as its stream name, whatever it asked for; a client that plays is taken as the
// publisher in the same way.
//
// Connections are served one at a time through the handshake and the command phase (the
// server lock is held meanwhile; 5 seconds per read). While a publisher is active a new
// connection is closed before any handshake byte. The publisher's life reaches the owner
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
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/error/error.h"
#include "platform/net/tcp.h"
#include "platform/sync/task_group.h"
#include "relay/media/hls/source.h"
#include "relay/media/log/log.h"
#include "relay/media/rtmp/server/rtmp_stream.h"

namespace corvex::relay::media::rtmp::server {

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
  // (a full descriptor table) is logged and tried again after a pause.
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
  std::mutex pendingMu_;
  // Connections before they become the publisher.
  std::set<std::shared_ptr<net::Connection>> pending_;
  sync::TaskGroup connTasks_;
};

}  // namespace corvex::relay::media::rtmp::server
