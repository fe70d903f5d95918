/*
 * Checks the peer table against a real LevelDB store in a temporary folder, along with the JSON
 * form of the address records it stores. The storage tests add or delete peers, call Flush to wait
 * for the background writer, and compare the raw stored text with one built by Joined. The parsing
 * test goes the other way, putting texts into the store by hand and reading them through
 * RetrievePreviousPeers. The selection test runs without a store.
 */
#include "chain/p2pl/peer/peer_table.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <set>
#include <string>

#include "chain/p2pl/peer/addr_info_json.h"
#include "chain/p2pl/peer/peer_test_util.h"
#include "chain/p2pl/transport/pipe_test_util.h"

namespace corvex::p2pl::peer {
namespace {

using testutil::OpenDB;
using testutil::TestAddrInfo;

// Reads past the table, so callers must Flush first or they may see an older value.
std::string Stored(leveldb::DB& db) {
  std::string v;
  EXPECT_TRUE(db.Get(leveldb::ReadOptions(), kPeersKey, &v).ok());
  return v;
}

// Builds the expected text separately from PersistLocked, with a bar before each record but the
// first.
std::string Joined(const std::vector<libp2p::AddrInfo>& infos) {
  std::string out;
  for (size_t i = 0; i < infos.size(); ++i) out += (i ? "|" : "") + AddrInfoToJSON(infos[i]);
  return out;
}

TEST(AddrInfoJSON, MembersInOrderAndNullForNoAddress) {
  auto info = TestAddrInfo(1);
  EXPECT_EQ(AddrInfoToJSON(info),
            "{\"Addrs\":[\"/ip4/127.0.0.1/tcp/4001\"],\"ID\":\"" + info.id.ToString() + "\"}");
  // A record without addresses must be written as null rather than an empty list, and must still
  // read back equal to the original.
  libp2p::AddrInfo bare{info.id, {}};
  EXPECT_EQ(AddrInfoToJSON(bare), "{\"Addrs\":null,\"ID\":\"" + info.id.ToString() + "\"}");
  for (const auto& i : {info, bare}) {
    auto back = AddrInfoFromJSON(AddrInfoToJSON(i));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, i);
  }
}

TEST(PeerTable, StoresTheNewestPeersOldestFirst) {
  testkit::TempDir dir;
  auto db = OpenDB(dir);
  ASSERT_TRUE(db);
  // With a limit of 10 and 12 peers added, the first two fall out of the record but stay in the
  // table. The ten stored records are infos[2] to infos[11], joined by nine bars.
  PeerTable table(db, 10);
  std::vector<libp2p::AddrInfo> infos;
  for (uint8_t i = 1; i <= 12; ++i) {
    infos.push_back(TestAddrInfo(i));
    table.AddPeer(std::make_shared<Peer>(infos.back(), false));
  }
  table.Flush();
  std::vector<libp2p::AddrInfo> tail(infos.begin() + 2, infos.end());
  auto value = Stored(*db);
  EXPECT_EQ(value, Joined(tail));
  EXPECT_EQ(std::count(value.begin(), value.end(), '|'), 9);
  auto previous = table.RetrievePreviousPeers();
  EXPECT_TRUE(previous.err.ok()) << previous.err.message();
  EXPECT_EQ(previous.records, tail);

  // Deleting keeps the others' order and rewrites the record; an unknown ID changes nothing.
  table.DeletePeer(infos[5].id);
  table.DeletePeer(testutil::TestPeerID(99));
  table.Flush();
  auto ids = table.GetAllPeerIDs();
  ASSERT_EQ(ids.size(), 11u);
  EXPECT_EQ(ids[4], infos[4].id);
  EXPECT_EQ(ids[5], infos[6].id);
  std::vector<libp2p::AddrInfo> after;
  // Eleven peers remain, so the limit of 10 now leaves out just infos[0]. infos[1], which was
  // outside the record before the deletion, comes back into it.
  for (size_t i = 1; i < 12; ++i) {
    if (i != 5) after.push_back(infos[i]);
  }
  EXPECT_EQ(Stored(*db), Joined(after));
}

TEST(PeerTable, DuplicateReplacesTheOldPeerInItsPlaceAndStopsIt) {
  testkit::TempDir dir;
  auto db = OpenDB(dir);
  ASSERT_TRUE(db);
  PeerTable table(db, 10);
  auto a = TestAddrInfo(1), b = TestAddrInfo(2), c = TestAddrInfo(3);
  auto oldB = std::make_shared<Peer>(b, false);
  auto [raw, other] = transport::testutil::Pipe();
  auto stream = transport::NewBufferedStream(raw, nullptr);
  stream->Start(sync::Context());
  // The old peer gets a running stream because its being stopped is what shows that the table
  // stopped the peer. The peer is created as inbound, since an outbound one ignores AcceptStream.
  oldB->AcceptStream(corvex::common::ChannelIDBlock, stream);
  table.AddPeer(std::make_shared<Peer>(a, false));
  table.AddPeer(oldB);
  table.AddPeer(std::make_shared<Peer>(c, false));

  // The ID stays the same, which makes it a duplicate, while the new address lets the stored text
  // tell the replacement from the old peer.
  auto newB = b;
  newB.addrs = {*libp2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/9999")};
  auto replacement = std::make_shared<Peer>(newB, false);
  table.AddPeer(replacement);
  table.Flush();

  EXPECT_TRUE(stream->Stopped()) << "the old peer was stopped";
  auto peers = table.GetAllPeers(false);
  ASSERT_EQ(peers.size(), 3u);
  // Pointers are compared, so both the list and the map must hold the new object itself, at the
  // old position between a and c.
  EXPECT_EQ(peers[1], replacement);
  EXPECT_EQ(table.GetPeer(b.id), replacement);
  EXPECT_EQ(Stored(*db), Joined({a, newB, c}));
}

TEST(PeerTable, StoredRecordsThatDoNotParse) {
  auto good = AddrInfoToJSON(TestAddrInfo(1));
  struct Case {
    const char* name;
    std::optional<std::string> value;  // none: no record at all
    size_t records;                    // parsed before the failure
  };
  // The records before the first bad piece are kept, so the two cases that begin with a good
  // record expect 1 and the rest 0.
  const Case cases[] = {
      {"no record", std::nullopt, 0},
      {"empty value", "", 0},
      {"second piece is no JSON", good + "|{", 1},
      {"trailing bar", good + "|", 1},
      {"ID is no peer ID", "{\"Addrs\":null,\"ID\":\"not-base58-0OIl\"}", 0},
      {"address is no multiaddress",
       "{\"Addrs\":[\"/ip9/x\"],\"ID\":\"" + TestAddrInfo(2).id.ToString() + "\"}", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testkit::TempDir dir;
    auto db = OpenDB(dir);
    ASSERT_TRUE(db);
    if (tc.value) ASSERT_TRUE(db->Put(leveldb::WriteOptions(), kPeersKey, *tc.value).ok());
    PeerTable table(db, 10);
    auto previous = table.RetrievePreviousPeers();
    EXPECT_FALSE(previous.err.ok());
    EXPECT_EQ(previous.records.size(), tc.records);
  }
}

TEST(PeerTable, SelectionSizes) {
  // Without a store there is no writer, and PersistLocked returns at once, so adding 2000 peers
  // builds no record text.
  PeerTable table(nullptr, 10);
  EXPECT_TRUE(table.GetSelection().empty());
  size_t added = 0;
  // Pairs of table size and expected selection: all 5 when fewer than 32, the minimum 32 at 100,
  // 23% of 200 = 46, and the maximum 250 at 2000.
  const std::pair<size_t, size_t> cases[] = {{5, 5}, {100, 32}, {200, 46}, {2000, 250}};
  for (auto [peers, want] : cases) {
    SCOPED_TRACE(std::to_string(peers) + " peers");
    // The counter runs on across the cases, so the table grows from one size to the next instead
    // of being refilled.
    for (; added < peers; ++added) {
      libp2p::AddrInfo info{testutil::TestPeerID(static_cast<uint8_t>(added % 256)), {}};
      // Distinct IDs beyond 256: vary the seed's second byte through the key.
      std::vector<uint8_t> seed(32, static_cast<uint8_t>(added % 256));
      // Index 300 gives a seed of bytes 44 with a 1 in second place, while index 44 has a 0 there.
      // Equal IDs would replace each other and the table would stay short of the wanted size.
      seed[1] = static_cast<uint8_t>(added / 256);
      info.id = libp2p::PeerId::FromPublicKey(
          libp2p::crypto::PrivateKey::Ed25519FromSeed(seed)->public_key());
      table.AddPeer(std::make_shared<Peer>(info, false));
    }
    ASSERT_EQ(table.GetTotalNumPeers(false), peers);
    auto sel = table.GetSelection();
    EXPECT_EQ(sel.size(), want);
    // A set as large as the list proves that no peer was picked twice.
    std::set<libp2p::PeerId> distinct(sel.begin(), sel.end());
    EXPECT_EQ(distinct.size(), sel.size());
    for (const auto& id : sel) EXPECT_TRUE(table.PeerExists(id));
  }
}

}  // namespace
}  // namespace corvex::p2pl::peer
