/*
 * Keeps a call's PeerInfo in its CallContext, under the address of a file-local constant.
 */
#include "platform/rpc/peer_info.h"

namespace corvex::netrpc {
namespace {

const char kPeerInfoKey = 0;

}  // namespace

CallContext WithPeerInfo(const CallContext& ctx, PeerInfo info) {
  return ctx.WithValue(&kPeerInfoKey, std::make_shared<const PeerInfo>(std::move(info)));
}

std::shared_ptr<const PeerInfo> PeerInfoFromContext(const CallContext& ctx) {
  // The cast is sound because only WithPeerInfo stores under this key.
  return std::static_pointer_cast<const PeerInfo>(ctx.Value(&kPeerInfoKey));
}

}  // namespace corvex::netrpc
