/*
 * Checks that peer information survives further values in a call context, that the newest wins,
 * and that an empty context yields null.
 */
#include "platform/rpc/peer_info.h"

#include <gtest/gtest.h>

namespace corvex::netrpc {
namespace {

TEST(PeerInfo, TravelsInTheCallContextBesideOtherValues) {
  EXPECT_EQ(PeerInfoFromContext(CallContext()), nullptr) << "no transport, no peer";
  static const char otherKey = 0;
  CallContext ctx = WithPeerInfo(CallContext(), {"127.0.0.1:9", "http://localhost"});
  // This value is linked in front of the peer's, so the lookup below must walk past it.
  ctx = ctx.WithValue(&otherKey, std::make_shared<int>(7));
  auto peer = PeerInfoFromContext(ctx);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->remote_address, "127.0.0.1:9");
  EXPECT_EQ(peer->origin, "http://localhost");
  // The last one attached wins.
  auto later = PeerInfoFromContext(WithPeerInfo(ctx, {"[::1]:1", std::nullopt}));
  EXPECT_EQ(later->remote_address, "[::1]:1");
  EXPECT_FALSE(later->origin);
}

}  // namespace
}  // namespace corvex::netrpc
