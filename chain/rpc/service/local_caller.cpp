/*
 * Tests the peer address first, then the Origin, and answers both refusals with one error.
 */
#include "chain/rpc/service/local_caller.h"

#include "platform/http/url.h"
#include "platform/net/loopback.h"
#include "platform/rpc/peer_info.h"

namespace corvex::rpc::service {

const Error ErrNotLocalCaller("Wallet methods are served to local callers only");

Status CheckLocalCaller(const netrpc::CallContext& ctx) {
  auto peer = netrpc::PeerInfoFromContext(ctx);
  if (!peer || !net::IsLoopbackAddress(peer->remote_address)) return Fail(ErrNotLocalCaller);
  // A call without an Origin passes on its peer address alone.
  if (peer->origin && !http::IsLoopbackOrigin(*peer->origin)) return Fail(ErrNotLocalCaller);
  return {};
}

}  // namespace corvex::rpc::service
