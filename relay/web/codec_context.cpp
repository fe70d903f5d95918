/*
 * Builds the JSON-RPC codec for one connection, handing it the caller's context along with stream
 * and server.
 */
#include "relay/web/codec_context.h"

#include <utility>

namespace corvex::relay::web {

std::unique_ptr<rpc::jsonrpc2::ServerCodec> NewServerCodecContext(
    const netrpc::CallContext& ctx, std::shared_ptr<netrpc::Stream> conn, netrpc::Server* server) {
  return rpc::jsonrpc2::NewServerCodec(std::move(conn), server, ctx);
}

}  // namespace corvex::relay::web
