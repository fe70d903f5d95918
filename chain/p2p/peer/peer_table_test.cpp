/*
 * Exercises the peer table through peers built over in-memory connections, checking its order and
 * lookups, which connections it closes and the address list it keeps in LevelDB. MakePeer builds
 * the peers, and the key passed to it decides the ID. Stored reads the list back through an open
 * table after a flush, while StoredRaw opens the store itself and so needs the table destroyed
 * first. That is why several tables live in an inner block that ends before the same path is
 * opened again.
 */
#include "chain/p2p/peer/peer_table.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <cctype>
#include <chrono>
#include <set>

#include "platform/net/mem_stream.h"
#include "platform/testkit/testkit.h"

namespace corvex::p2p::peer {
namespace {

// The default key is generated anew at each call, so two peers made without a key have different
// IDs; pass the same key to get a second peer with the same ID. The address result is dereferenced
// unchecked, so addr must parse. No handshake runs: the ID comes from the NodeInfo built here.
std::shared_ptr<Peer> MakePeer(const std::string& addr,
                               common::NodeType type = common::NodeTypeBlockchainNode,
                               bool seed = false,
                               crypto::PrivateKey key = crypto::GenerateKeyPair()->first,
                               bool outbound = true) {
  static const std::vector<uint8_t> none;
  auto c = connection::Connection::CreateConnection(std::make_unique<net::MemStream>(none), {});
  auto p = Peer::CreatePeerWithInfo(std::move(c), types::CreateLocalNodeInfo(key, 7001), type,
                                    *netutil::NewNetAddressString(addr), outbound);
  p->SetSeed(seed);
  return p;
}

// The stored record, read back through the table once its writes have landed.
std::string Stored(PeerTable& t) {
  t.Flush();
  auto prev = t.RetrievePreviousPeers();
  EXPECT_TRUE(prev) << prev.error().message();
  std::string out;
  // On a failed read the expectation above has already recorded the error, and the empty fallback
  // list lets the function return an empty string instead of reading a missing value.
  for (const auto& a : prev.value_or(std::vector<std::shared_ptr<netutil::NetAddress>>{})) {
    out += (out.empty() ? "" : "|") + a->String();
  }
  return out;
}

// The raw record of a store no table holds.
std::string StoredRaw(const std::string& path) {
  leveldb::DB* db = nullptr;
  // LevelDB locks a store while it is open, so this fails if a table still holds the path. The
  // default options do not create a missing store, so a wrong path also shows up as "<no store>"
  // and not as an empty database.
  if (!leveldb::DB::Open(leveldb::Options(), path, &db).ok()) return "<no store>";
  std::string v;
  if (!db->Get(leveldb::ReadOptions(), "p2pPeer", &v).ok()) v = "<no record>";
  delete db;
  return v;
}

TEST(PeerTable, AddReplaceDeleteAndPersist) {
  corvex::testkit::TempDir dir;
  std::string path = (dir.path() / "db" / "peer_table").string();
  {
    // The parent folder "db" is not created by the test, so the table has to make it before the
    // store can open.
    auto t = PeerTable::CreatePeerTable(path, 10);
    auto key = crypto::GenerateKeyPair()->first;
    auto a = MakePeer("10.0.0.1:7001", common::NodeTypeBlockchainNode, false, key);
    auto b = MakePeer("10.0.0.2:7001");
    auto c = MakePeer("[fd00::1]:7001", common::NodeTypeNimbarNode);
    ASSERT_TRUE(t->AddPeer(a));
    ASSERT_TRUE(t->AddPeer(b));
    ASSERT_TRUE(t->AddPeer(c));
    EXPECT_EQ(t->GetTotalNumPeers(false), 3u);
    EXPECT_EQ(t->GetTotalNumPeers(true), 2u);
    // The true argument leaves out c, the one peer of another node type, and the rest come back in
    // the order they were added.
    EXPECT_EQ(t->GetAllPeers(true), (std::vector<std::shared_ptr<Peer>>{a, b}));
    EXPECT_EQ(Stored(*t), "10.0.0.1:7001|10.0.0.2:7001|[fd00::1]:7001");

    // The same ID again: the old one is stopped, the new one takes its place and address.
    auto a2 = MakePeer("10.0.0.9:7001", common::NodeTypeBlockchainNode, false, key);
    ASSERT_TRUE(t->AddPeer(a2));
    EXPECT_EQ(t->GetAllPeers(false), (std::vector<std::shared_ptr<Peer>>{a2, b, c}));
    // The cast holds because MakePeer gives its connections a MemStream as their stream.
    EXPECT_TRUE(static_cast<net::MemStream*>(a->GetConnection()->GetNetconn())->closed())
        << "the replaced peer was not stopped";
    EXPECT_EQ(t->GetPeer(key.PublicKey().Address().Hex()), a2);
    EXPECT_FALSE(t->PeerAddrExists(*netutil::NewNetAddressString("10.0.0.1:7001").value()))
        << "the replaced peer's address stays behind";
    EXPECT_EQ(t->GetPeerWithAddr(*netutil::NewNetAddressString("10.0.0.9:7001").value()), a2);

    t->DeletePeer(b->ID());
    // Deleting an ID the table does not hold must leave it unchanged; the checks below would show
    // a lost peer.
    t->DeletePeer("0xunknown");
    EXPECT_FALSE(t->PeerExists(b->ID()));
    EXPECT_FALSE(t->PeerAddrExists(*b->NetAddress()));
    EXPECT_EQ(Stored(*t), "10.0.0.9:7001|[fd00::1]:7001");
  }
  EXPECT_EQ(StoredRaw(path), "10.0.0.9:7001|[fd00::1]:7001") << "written before the table closed";
  // The same record through an independent reader of the store.
  if (corvex::testkit::Run({"/usr/bin/python3", "-c", "import plyvel"}, "", true).exit_code == 0) {
    auto r = corvex::testkit::Run(
        {"/usr/bin/python3", corvex::testkit::SourcePath("chain/p2p/peer/peer_record.py").string(),
         path});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "10.0.0.9:7001|[fd00::1]:7001");
  }
  // A new start reads them back.
  auto t = PeerTable::CreatePeerTable(path, 10);
  auto prev = t->RetrievePreviousPeers();
  ASSERT_TRUE(prev) << prev.error().message();
  ASSERT_EQ(prev->size(), 2u);
  EXPECT_EQ((*prev)[1]->String(), "[fd00::1]:7001");
}

TEST(PeerTable, KeepsTheLastPeersAndRefusesABadRecord) {
  corvex::testkit::TempDir dir;
  std::string path = (dir.path() / "peer_table").string();
  {
    auto t = PeerTable::CreatePeerTable(path, 10);
    // The 10 given to the table limits the stored list, so the two oldest of these 12 addresses
    // fall out of the record. It does not limit the peers in memory: PurgeAndSelection fills a
    // table made with the same 10 with up to 2000 peers.
    for (int i = 1; i <= 12; i++) t->AddPeer(MakePeer("10.0.0." + std::to_string(i) + ":7001"));
    t->Flush();
    std::string want;
    for (int i = 3; i <= 12; i++)
      want += (i > 3 ? "|" : "") + ("10.0.0." + std::to_string(i) + ":7001");
    EXPECT_EQ(Stored(*t), want) << "peers 3 to 12";
  }
  {
    // Writing behind the table's back works because the block above has closed it. The first
    // address is valid, so the failure below shows that one bad entry makes the whole read fail
    // and no partial list is returned.
    leveldb::DB* db = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), path, &db).ok());
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), "p2pPeer", "10.0.0.1:7001|nonsense").ok());
    delete db;
  }
  auto t = PeerTable::CreatePeerTable(path, 10);
  auto prev = t->RetrievePreviousPeers();
  ASSERT_FALSE(prev);
  // rfind with position 0 tests for a prefix, which leaves the parser's own wording after the
  // colon free.
  EXPECT_EQ(prev.error().message().rfind("Error in address nonsense: ", 0), 0u)
      << prev.error().message();

  // The peers dropped at shutdown, after the list was frozen, stay stored; an emptied
  // table reads back as no peers rather than as a broken record.
  {
    corvex::testkit::TempDir d;
    std::string kept = (d.path() / "peer_table").string();
    {
      auto k = PeerTable::CreatePeerTable(kept, 10);
      k->AddPeer(MakePeer("10.0.0.1:7001"));
      k->AddPeer(MakePeer("10.0.0.2:7001"));
      // Must come before the deletions. Without the freeze the list would follow them down to
      // empty, and the next start would find no addresses.
      k->FreezeStoredPeers();
      for (const auto& p : k->GetAllPeers(false)) k->DeletePeer(p->ID());
      k->Flush();
    }
    auto k = PeerTable::CreatePeerTable(kept, 10);
    auto back = k->RetrievePreviousPeers();
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->size(), 2u) << "the shutdown kept the stored peers";
    for (const auto& p : k->GetAllPeers(false)) k->DeletePeer(p->ID());
    // Adding a peer and deleting it again makes this unfrozen table write its list, so the two
    // addresses kept from the previous run give way to an empty record.
    k->AddPeer(MakePeer("10.0.0.3:7001"));
    for (const auto& p : k->GetAllPeers(false)) k->DeletePeer(p->ID());
    k->Flush();
    auto none = k->RetrievePreviousPeers();
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());
  }

  // A table without a store works in memory.
  corvex::testkit::TempDir other;
  std::string blocked = (other.path() / "file").string();
  // A plain file stands where the parent folder would have to be, so the store cannot be opened.
  corvex::testkit::WriteFile(blocked, "not a folder");
  auto mem = PeerTable::CreatePeerTable(blocked + "/peer_table", 10);
  EXPECT_TRUE(mem->AddPeer(MakePeer("10.0.0.1:1")));
  EXPECT_EQ(mem->RetrievePreviousPeers().error().message(), "peerTable DB not ready yet");
}

TEST(PeerTable, PurgeAndSelection) {
  corvex::testkit::TempDir dir;
  auto t = PeerTable::CreatePeerTable((dir.path() / "pt").string(), 10);
  // An empty table has nothing to purge and returns null.
  EXPECT_EQ(t->PurgeOldestPeer(), nullptr);
  auto a = MakePeer("10.0.0.1:1", common::NodeTypeBlockchainNode, true);
  auto b = MakePeer("10.0.0.2:1");
  auto c = MakePeer("10.0.0.3:1");
  t->AddPeer(a), t->AddPeer(b), t->AddPeer(c);
  // Peer a is older but is a seed, so it is passed over. The purge itself must remove b: nothing
  // else here deletes it, and the purge below expects just the seeds a and d to be left.
  EXPECT_EQ(t->PurgeOldestPeer(), b) << "the oldest that is no seed";
  t->DeletePeer(c->ID());
  auto d = MakePeer("10.0.0.4:1", common::NodeTypeBlockchainNode, true);
  t->AddPeer(d);
  EXPECT_EQ(t->PurgeOldestPeer(), d) << "only seeds: the newest";

  // The wanted sizes fit a share of 23 percent with a floor and a ceiling: 10 peers all come back,
  // 100 give 32 rather than 23, 200 give 46, and 2000 give 250 rather than 460.
  const struct {
    int peers;
    size_t want;
  } sizes[] = {{10, 10}, {100, 32}, {200, 46}, {2000, 250}};
  for (const auto& c : sizes) {
    auto big =
        PeerTable::CreatePeerTable((dir.path() / ("s" + std::to_string(c.peers))).string(), 10);
    // Splitting i by 250 keeps the addresses distinct and their octets in range: peer 1999 gets
    // 10.1.7.249. Node types alternate, so half of the peers pass the blockchain filter.
    for (int i = 0; i < c.peers; i++) {
      big->AddPeer(
          MakePeer("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":1",
                   i % 2 ? common::NodeTypeNimbarNode : common::NodeTypeBlockchainNode));
    }
    auto sel = big->GetSelection(false);
    EXPECT_EQ(sel.size(), c.want) << c.peers;
    std::set<std::string> ids;
    for (const auto& s : sel) ids.insert(s.ID);
    EXPECT_EQ(ids.size(), sel.size()) << "an entry came twice";
    // Half the peers are of the other type, so the filtered selection may be smaller than the
    // unfiltered one and just the upper bound is checked.
    EXPECT_LE(big->GetSelection(true).size(), c.want);
    for (const auto& s : big->GetSelection(true)) {
      EXPECT_EQ(big->GetPeer(s.ID)->NodeType(), common::NodeTypeBlockchainNode);
    }
  }
}

bool Closed(const Peer& p) {
  return static_cast<net::MemStream*>(p.GetConnection()->GetNetconn())->closed();
}

// Two nodes that dial each other at once both end with the connection that the node with
// the smaller ID dialled, whichever of the two reaches the table first; a duplicate of
// the same direction, or one after the window, replaces the older as always.
TEST(PeerTable, CrossedDialsKeepTheConnectionTheSmallerIDDialled) {
  // The keys are random, so which side has the smaller ID changes from run to run; the expected
  // outcomes are computed from selfSmaller for that reason.
  const auto self = crypto::GenerateKeyPair()->first, remote = crypto::GenerateKeyPair()->first;
  // IDs are mixed-case hex, where case carries a checksum and not a value. Compared as they stand,
  // "B" (0x42) would sort before "a" (0x61), so both are lowered to get the order of the
  // addresses.
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string selfID = self.PublicKey().Address().Hex();
  const bool selfSmaller = lower(selfID) < lower(remote.PublicKey().Address().Hex());
  // Outbound means that we dialled. If our ID is the smaller, our outbound connection must
  // survive: in the first row it came first, so the second is refused, and in the second row it
  // came second, so it replaces the first. A window of zero makes the later peer count as arriving
  // after it.
  const struct {
    const char* name;
    bool firstOutbound, secondOutbound;
    std::chrono::nanoseconds window;
    bool secondStays;
  } cases[] = {
      {"ours first, theirs second", true, false, std::chrono::hours(1), !selfSmaller},
      {"theirs first, ours second", false, true, std::chrono::hours(1), selfSmaller},
      {"both ours: the newer", true, true, std::chrono::hours(1), true},
      {"both theirs: the newer", false, false, std::chrono::hours(1), true},
      {"after the window: the newer", true, false, std::chrono::nanoseconds(0), true},
  };
  corvex::testkit::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = PeerTable::CreatePeerTable((dir.path() / std::to_string(n++)).string(), 10);
    t->SetCrossedDialRule(selfID, c.window);
    auto first =
        MakePeer("10.0.0.1:7001", common::NodeTypeBlockchainNode, false, remote, c.firstOutbound);
    auto second =
        MakePeer("10.0.0.1:7001", common::NodeTypeBlockchainNode, false, remote, c.secondOutbound);
    ASSERT_TRUE(t->AddPeer(first));
    // Both peers carry the remote's key and so share an ID. A false result means the newcomer was
    // refused, and the table must then have closed it itself, as checked below.
    EXPECT_EQ(t->AddPeer(second), c.secondStays);
    EXPECT_EQ(t->GetPeer(first->ID()), c.secondStays ? second : first);
    EXPECT_EQ(t->GetAllPeers(false).size(), 1u);
    EXPECT_TRUE(Closed(c.secondStays ? *first : *second)) << "the other one was left open";
    EXPECT_FALSE(Closed(c.secondStays ? *second : *first)) << "the one kept was closed";
  }
}

// A port notice gives the peer a new address with that port; whoever took the old one
// (a seed list, a discovery record) keeps reading it unchanged.
TEST(PeerTable, SetPeerPortGivesThePeerANewAddress) {
  corvex::testkit::TempDir dir;
  auto t = PeerTable::CreatePeerTable((dir.path() / "pt").string(), 10);
  auto p = MakePeer("1.2.3.4:7001");
  // Holds the same address object that the peer has now, so a port changed in place would show
  // through this pointer.
  auto before = p->NetAddress();
  t->AddPeer(p);
  EXPECT_EQ(t->SetPeerPort(p->ID(), 30001), "1.2.3.4:30001");
  EXPECT_EQ(p->NetAddress()->String(), "1.2.3.4:30001");
  EXPECT_EQ(before->String(), "1.2.3.4:7001") << "the address handed out earlier changed";
  // The first dereference takes the shared pointer out of the result, the second the address out
  // of the pointer.
  EXPECT_TRUE(t->PeerAddrExists(**netutil::NewNetAddressString("1.2.3.4:30001")));
  EXPECT_FALSE(t->PeerAddrExists(*before));
  EXPECT_EQ(Stored(*t), "1.2.3.4:30001");
  EXPECT_EQ(t->SetPeerPort("0xunknown", 1), std::nullopt);
}

}  // namespace
}  // namespace corvex::p2p::peer
