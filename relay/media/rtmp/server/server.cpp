#include "relay/media/rtmp/server/server.h"

#include <fmt/format.h>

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
    for (const auto& c : pending_) c->Close();
  }
  connTasks_.Wait();
}

bool Server::Active() const {
  std::lock_guard lock(state_->mu);
  return state_->active;
}

Error Server::Serve(net::TcpListener& listener) {
  try {
    (void)net::AcceptLoop(
        listener, sync::Context(),
        [this](std::unique_ptr<net::TcpConn> c) {
          std::shared_ptr<net::TcpConn> tcp(std::move(c));
          Log(log::Level::kDebug,
              "new client, connect remote: " + tcp->RemoteAddr() + "local:" + tcp->LocalAddr());
          {
            std::lock_guard lock(pendingMu_);
            pending_.insert(tcp);
          }
          auto started = connTasks_.Go([this, tcp] {
            ServeConn(tcp);
            std::lock_guard lock(pendingMu_);
            pending_.erase(tcp);
          });
          if (!started) {
            // No thread to serve it: the connection is dropped.
            tcp->Close();
            std::lock_guard lock(pendingMu_);
            pending_.erase(tcp);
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

void Server::ServeConn(const std::shared_ptr<net::Connection>& conn) {
  auto sc = std::make_shared<ServerConn>(conn);
  {
    std::unique_lock lock(state_->mu);
    if (state_->active) {
      Log(log::Level::kError, "There is already an actie RTMP connetion. Rejecting new connection");
      lock.unlock();
      sc->Close(Error());
      return;
    }
    if (auto s = sc->conn().HandshakeServer(); !s) {
      sc->Close(Error());
      Log(log::Level::kError, "handleConn HandshakeServer err: " + s.error().message());
      return;
    }
    auto s = sc->connServer().ReadMsg();
    sc->conn().SetDeadline(std::nullopt);
    if (!s) {
      sc->Close(Error());
      Log(log::Level::kError, "handleConn read msg err: " + s.error().message());
      return;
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
