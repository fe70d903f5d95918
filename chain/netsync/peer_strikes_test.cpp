#include "chain/netsync/peer_strikes.h"

#include <gtest/gtest.h>

#include <string>

namespace corvex::netsync {
namespace {

// The table is bounded however many peers strike, and logs a peer's lines sparingly.
TEST(PeerStrikes, CountsPerPeerWithinABoundedTable) {
  PeerStrikes strikes(3);
  EXPECT_EQ(strikes.Add("a"), 1u);
  EXPECT_EQ(strikes.Add("a"), 2u);
  strikes.Add("b");
  strikes.Add("c");
  EXPECT_EQ(strikes.Count("a"), 2u);
  strikes.Add("d");  // the table is full: "a", tracked longest, makes room
  EXPECT_EQ(strikes.Count("a"), 0u);
  for (const char* p : {"b", "c", "d"}) EXPECT_EQ(strikes.Count(p), 1u) << p;
  for (int i = 0; i < 10'000; ++i) strikes.Add("peer" + std::to_string(i));
  EXPECT_EQ(strikes.Count("peer9999"), 1u);
  EXPECT_EQ(strikes.Count("peer9996"), 0u);

  int logged = 0;
  for (uint64_t n = 1; n <= 1'000'000; ++n) logged += PeerStrikes::Logged(n) ? 1 : 0;
  EXPECT_EQ(logged, 20) << "1, 2, 4, ... 2^19";
}

}  // namespace
}  // namespace corvex::netsync
