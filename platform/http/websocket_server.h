// AcceptWebSocket: the server side of a websocket connection (RFC 6455) as a ByteStream,
// for an upgrade request that http::Server handed to its upgrade hook.
//
//   server.SetUpgradeHandler([&](http::Upgrade& up) {
//     if (up.req.target() != "/ws") return false;
//     auto ws = http::AcceptWebSocket(up);
//     if (ws) ServeStream(*ws);       // until the client goes
//     return true;
//   });
//
// The handshake answers 101 with the Sec-WebSocket-Accept the key asks for and selects no
// subprotocol; a request that is no valid websocket handshake gets 400 and an error.
// Reads run across message boundaries as one continuous byte stream; each Write goes out
// as one text message (unmasked, as a server sends). Pings are answered, pongs ignored;
// a close from the client is answered and is the end of the stream (Read returns 0),
// as is a broken connection. A client frame that is not masked, a control frame that is
// fragmented or longer than 125 bytes, an unknown opcode or a message longer than
// kMaxWebSocketMessage ends the connection with a close frame (1002 or 1009).
//
// Thread safety: one thread may read while others write (writes are serialised); Close
// may be called from any thread. The connection must outlive the stream.
#pragma once

#include <memory>

#include "platform/error/error.h"
#include "platform/http/server.h"
#include "platform/http/websocket_client.h"
#include "platform/net/byte_stream.h"

namespace corvex::http {

Expected<std::shared_ptr<net::ByteStream>> AcceptWebSocket(Upgrade& up);

// The framing alone, after a handshake that went on `conn`; `buffered` holds the bytes
// read past the handshake. *conn must outlive the stream.
std::shared_ptr<net::ByteStream> ServerWebSocketStream(net::ByteStream& conn, std::string buffered);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string WebSocketAcceptKey(std::string_view key);

}  // namespace corvex::http
