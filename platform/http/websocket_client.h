// DialWebSocket: a client websocket connection (ws:// or wss://) as a ByteStream.
//
// The handshake sends `origin` as the Origin header and asks for no subprotocol. Reads
// run across message boundaries as one continuous byte stream; each Write goes out as
// one text message. A close by the server, or a broken connection, is the end of the
// stream (Read returns 0). wss:// trusts the system's certificate store and checks the
// host name. Messages larger than kMaxWebSocketMessage end the connection.
//
// The dial (name lookup, connect, TLS and websocket handshakes) ends with ctx's error once
// ctx is cancelled or its deadline passes; ctx has no hold on the stream once it is made.
//
// Thread safety: one thread may read while another writes; Close may be called from any
// thread and makes blocked calls return. All socket work runs on the stream's own I/O
// task, which the destructor joins.
#pragma once

#include <memory>
#include <string>

#include "platform/error/error.h"
#include "platform/net/byte_stream.h"
#include "platform/sync/context.h"

namespace corvex::http {

inline constexpr size_t kMaxWebSocketMessage = size_t{64} << 20;

Expected<std::shared_ptr<net::ByteStream>> DialWebSocket(
    const std::string& url, const std::string& origin, const sync::Context& ctx = sync::Context());

}  // namespace corvex::http
