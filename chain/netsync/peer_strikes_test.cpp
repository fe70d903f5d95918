#include "chain/netsync/peer_strikes.h"

#include <gtest/gtest.h>

#include <string>

namespace corvex::netsync {
namespace {

// The table is bounded however many peers strike.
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
}

}  // namespace
}  // namespace corvex::netsync
