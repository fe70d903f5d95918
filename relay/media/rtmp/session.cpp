/*
 * Drives one publisher's connection in a fixed order: handshake, command phase, the on_ready
 * check, then a read loop that feeds on_media. Each exit goes through one lambda that logs the
 * phase, closes the connection and passes the error back.
 */
#include "relay/media/rtmp/session.h"

#include <fmt/format.h>

#include "relay/media/rtmp/log.h"

namespace corvex::relay::media::rtmp {

Error RunSession(net::Connection* stream, const SessionHandlers& handlers,
                 const SessionOptions& options) {
  const std::string peer = stream->RemoteAddr();
  Conn conn(stream, options.buffer_size);
  auto end = [&](const Error& err, const char* phase) {
    Log(log::Level::kInfo,
        fmt::format("rtmp: connection {} ended in {}: {}", peer, phase, err.message()));
    conn.Close();
    return err;
  };
  if (auto s = conn.HandshakeServer(); !s) return end(s.error(), "handshake");
  ConnServer server(&conn);
  if (auto s = server.ReadMsg(); !s) return end(s.error(), "command phase");
  // Without an on_ready handler the session simply goes on.
  if (handlers.on_ready && !handlers.on_ready(server)) {
    return end(Error("refused by the server"), "command phase");
  }
  if (!server.IsPublisher()) return end(Error("no media for players"), "play");
  ChunkStream cs;
  for (;;) {
    // Renewed before each read, so the limit covers the wait for one message and not the whole
    // session.
    conn.SetDeadline(Clock::now() + options.idle_timeout);
    if (auto s = server.Read(&cs); !s) return end(s.error(), "media phase");
    switch (cs.TypeID) {
      case kMsgAudio:
      case kMsgVideo:
      case kMsgDataAmf0:
      case kMsgDataAmf3:
        if (handlers.on_media) handlers.on_media(cs);
        break;
      default:
        break;
    }
  }
}

}  // namespace corvex::relay::media::rtmp
