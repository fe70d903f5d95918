#include "relay/media/rtmp/server/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "platform/net/accept_loop.h"
#include "relay/media/rtmp/log.h"
#include "relay/media/rtmp/server/vir_reader.h"

namespace corvex::relay::media::rtmp::server {

Server::Server(std::string name, std::shared_ptr<RtmpStream> rtmpStream, log::Sink segmenter_log)
    : name_(std::move(name)),
      rtmpStream_(std::move(rtmpStream)),
      segmenterLog_(std::move(segmenter_log)) {}

Server::~Server() {
  {
    std::lock_guard lock(pendingMu_);
    for (const auto& [id, p] : pending_) p.conn->Close();
  }
  connQueue_.Stop();
  connQueue_.Wait();
}

bool Server::Active() const {
  std::lock_guard lock(state_->mu);
  return state_->active;
}

std::optional<Server::Clock::time_point> Server::admitLocked(Clock::time_point now) {
  // Those closed and not yet ended count too, so that the tasks stay bounded whatever the
  // rate of new connections.
  if (pending_.size() >= 2 * kMaxPendingConns) return now + kAdmitPoll;
  size_t open = 0;
  for (const auto& [id, p] : pending_) open += !p.evicted;
  if (open < kMaxPendingConns) return std::nullopt;
  // Full: the connection at it longest makes room once it has had kPendingGrace, closed so
  // that its task ends at once. A client that dawdles loses its place to one that does not,
  // and one that connects again and again cannot push out one that has just come.
  for (auto& [id, p] : pending_) {
    if (p.evicted) continue;
    if (now - p.since < kPendingGrace) return std::min(p.since + kPendingGrace, now + kAdmitPoll);
    p.evicted = true;
    p.conn->Close();
    LogLimited(log::Level::kWarn, "rtmp evicted",
               fmt::format("rtmp: closed the connection longest before publishing, as {} were",
                           kMaxPendingConns));
    return std::nullopt;
  }
  return now + kAdmitPoll;
}

Error Server::Serve(net::TcpListener& listener) {
  if (auto st = connQueue_.Start(); !st) return st.error();
  try {
    (void)net::AcceptLoop(
        listener, sync::Context(),
        [this, &listener](std::unique_ptr<net::TcpConn> c) {
          std::shared_ptr<net::TcpConn> tcp(std::move(c));
          Log(log::Level::kDebug,
              "new client, connect remote: " + tcp->RemoteAddr() + "local:" + tcp->LocalAddr());
          if (Active()) return refuse(*tcp);
          uint64_t id;
          {
            // Until there is room the loop takes no new connection: the clients wait in the
            // listen queue, in the order they came.
            std::unique_lock lock(pendingMu_);
            while (auto until = admitLocked(Clock::now())) {
              if (listener.closed()) return;
              pendingFreed_.wait_until(lock, *until);
            }
            id = nextPending_++;
            pending_.emplace(id, Pending{tcp, Clock::now()});
          }
          auto served = [this, tcp, id] {
            ServeConn(tcp);
            std::lock_guard lock(pendingMu_);
            pending_.erase(id);
            pendingFreed_.notify_all();
          };
          // Refused only when the queue has been stopped.
          if (!connQueue_.TrySubmit(std::move(served))) {
            std::lock_guard lock(pendingMu_);
            pending_.erase(id);
            tcp->Close();
          }
        },
        {.on_error = [](const Error& e) {
          Log(log::Level::kError, "rtmp accept failed: " + e.message());
        }});
    return net::kErrClosed;
  } catch (const std::exception& e) {
    Log(log::Level::kError, std::string("rtmp serve panic: ") + e.what());
    return Error(std::string("rtmp serve panic: ") + e.what());
  }
}

void Server::refuse(net::Connection& conn) {
  LogLimited(log::Level::kError, "rtmp refused",
             "There is already an actie RTMP connetion. Rejecting new connection");
  conn.Close();
}

void Server::ServeConn(const std::shared_ptr<net::Connection>& conn) {
  if (Active()) return refuse(*conn);
  auto sc = std::make_shared<ServerConn>(conn);
  // The handshake and the command phase run without the server lock, each within its own
  // deadlines: a client that dawdles through them holds up nobody but itself.
  if (auto s = sc->conn().HandshakeServer(); !s) {
    sc->Close(Error());
    LogLimited(log::Level::kError, "rtmp handshake",
               "handleConn HandshakeServer err: " + s.error().message());
    return;
  }
  if (auto s = sc->connServer().ReadMsg(); !s) {
    sc->Close(Error());
    LogLimited(log::Level::kError, "rtmp command phase",
               "handleConn read msg err: " + s.error().message());
    return;
  }
  {
    // The first connection through its command phase becomes the publisher.
    std::unique_lock lock(state_->mu);
    if (state_->active) {
      lock.unlock();
      return refuse(*conn);
    }
    state_->active = true;
  }

  // From here the server is active; every way out either hands the segmenter the duty of
  // clearing it (its close hook) or clears it here.
  bool segmenter_attached = false;
  try {
    sc->connServer().PublishInfo.Name = name_;
    auto reader = std::make_shared<VirReader>(sc);
    rtmpStream_->HandleReader(reader);
    const std::string url = reader->Info().URL;
    Log(log::Level::kInfo, "New RTMP publisher accepted: " + url);
    if (state_->onRTMPAccepted) state_->onRTMPAccepted();

    auto on_close = [state = state_, url] {
      std::lock_guard lock(state->mu);
      Log(log::Level::kInfo, "RTMP publisher closed: " + url);
      state->active = false;
      if (state->onRTMPClosed) state->onRTMPClosed();
    };
    auto src = hls::Source::NewSource(reader->Info(), state_->onNewTS, on_close, segmenterLog_,
                                      segmentNames_);
    segmenter_attached = true;
    rtmpStream_->HandleWriter(src);
  } catch (const std::exception& e) {
    Log(log::Level::kError, std::string("rtmp: setting up the publisher failed: ") + e.what());
    sc->Close(Error());
    if (!segmenter_attached) {
      std::lock_guard lock(state_->mu);
      state_->active = false;
      if (state_->onRTMPClosed) state_->onRTMPClosed();
    }
  }
}

}  // namespace corvex::relay::media::rtmp::server
