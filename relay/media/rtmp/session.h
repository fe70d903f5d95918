// RunSession: one accepted RTMP connection from the handshake to its end: the command
// phase, then every media and data message of a publisher handed to a sink.
//
// A peer that stalls (no message within `idle_timeout` once media flows, or 5 seconds per
// step before), sends an absurd chunk size or breaks the protocol ends only its own
// session, with one log line; the connection is closed on every path.
//
// Thread safety: runs on the calling thread; the sink is called on that thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/error/error.h"
#include "relay/media/rtmp/chunk_stream.h"
#include "relay/media/rtmp/conn_server.h"
#include "platform/net/connection.h"

namespace corvex::relay::media::rtmp {

struct SessionHandlers {
  // Called once the command phase is over; returning false ends the session.
  std::function<bool(const ConnServer&)> on_ready;
  // Audio, video and data messages of a publisher, in arrival order.
  std::function<void(const ChunkStream&)> on_media;
};

struct SessionOptions {
  size_t buffer_size = 4096;
  std::chrono::milliseconds idle_timeout{10000};
};

// Returns what ended the session (net::kErrEof when the peer closed after publishing).
Error RunSession(net::Connection* stream, const SessionHandlers& handlers,
                 const SessionOptions& options = {});

}  // namespace corvex::relay::media::rtmp
