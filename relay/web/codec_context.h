// NewServerCodecContext: the JSON-RPC 2.0 server codec for one websocket connection of
// the HTTP endpoint, with the context that every call read from it sees (the caller's
// peer information), so that the calls of a batch run under the context of the request
// that carried the batch.
//
// Thread safety: as jsonrpc2::ServerCodec. The server and the connection must outlive
// the codec.
#pragma once

#include <memory>

#include "chain/rpc/jsonrpc2/server_codec.h"
#include "platform/rpc/call_context.h"
#include "platform/rpc/server.h"
#include "platform/rpc/stream.h"

namespace corvex::relay::web {

std::unique_ptr<rpc::jsonrpc2::ServerCodec> NewServerCodecContext(
    const netrpc::CallContext& ctx, std::shared_ptr<netrpc::Stream> conn, netrpc::Server* server);

}  // namespace corvex::relay::web
