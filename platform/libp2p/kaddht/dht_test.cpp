// DHTs of ours on real hosts on 127.0.0.1: admission, lookups, providers and values, and
// what bad requests and bad answers cost.
#include "platform/libp2p/kaddht/dht.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/libp2p/kaddht/dht_test_util.h"
#include "platform/libp2p/multihash.h"

namespace corvex::libp2p::kaddht {
namespace {

using namespace std::chrono_literals;
using testutil::Connect;
using testutil::Deadline;
using testutil::Eventually;
using testutil::MakeNode;
using testutil::Node;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> ContentKey(const std::string& s) { return Sha256Multihash(Bytes(s)); }

// The raw ID bytes follow the prefix, not the ID's text form. Puts, gets and the bad requests
// below build their keys here, so equal IDs give equal keys.
std::vector<uint8_t> PkKey(const PeerId& id) {
  auto k = Bytes("/pk/");
  k.insert(k.end(), id.bytes().begin(), id.bytes().end());
  return k;
}

// Collects until the first receive that yields nothing. An empty result can therefore also mean
// that `limit` ran out, which the caller cannot tell apart.
std::vector<AddrInfo> Drain(sync::Chan<AddrInfo>& c, std::chrono::seconds limit) {
  std::vector<AddrInfo> out;
  Deadline d(limit);
  while (auto p = c.Recv(d.ctx)) out.push_back(*p);
  return out;
}

TEST(Dht, ServersEnterTablesClientsDoNot) {
  auto s0 = MakeNode(Mode::kServer), s1 = MakeNode(Mode::kServer), s2 = MakeNode(Mode::kServer);
  auto c = MakeNode(Mode::kAuto);  // loopback only: a client
  EXPECT_TRUE(s0->dht->server_mode());
  EXPECT_FALSE(c->dht->server_mode());
  auto protos = c->host->Protocols();
  EXPECT_EQ(std::count(protos.begin(), protos.end(), kProtocol), 0) << "a client lists nothing";
  // s1, s2 and c each dial s0 and not one another, so what they learn of each other in the steps
  // below starts from s0.
  for (auto* n : {s1.get(), s2.get(), c.get()}) {
    SCOPED_TRACE("connect " + n->id().ToString());
    Connect(*n, *s0);
  }
  {
    SCOPED_TRACE("admission by identify and a FIND_NODE answer");
    // Admission goes on after Connect has returned, so the tables are polled until all three
    // entries are there at once.
    EXPECT_TRUE(Eventually([&] {
      return s0->dht->routing_table().Contains(s1->id()) &&
             s0->dht->routing_table().Contains(s2->id()) &&
             c->dht->routing_table().Contains(s0->id());
    }));
    // Checked after the wait above: straight after connecting, c would be absent whatever the
    // admission rule is.
    EXPECT_FALSE(s0->dht->routing_table().Contains(c->id()));
    Deadline d(30s);
    EXPECT_FALSE(s0->host->NewStream(c->id(), {kProtocol}, d.ctx))
        << "a client refuses the protocol";
  }
  {
    SCOPED_TRACE("lookups from the client through s0");
    Deadline d(30s);
    auto closest = c->dht->GetClosestPeers(d.ctx, s2->id().bytes());
    ASSERT_TRUE(closest) << closest.error().message();
    // The target is s2's own ID, so its XOR distance is zero and no other peer can sort before it.
    EXPECT_EQ(closest->at(0), s2->id());
    auto found = c->dht->FindPeer(d.ctx, s1->id());
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->addrs, s1->host->Addrs());
    EXPECT_TRUE(c->dht->routing_table().Contains(s2->id())) << "answers make table members";
  }
  {
    SCOPED_TRACE("a client is found through the server it is connected to");
    Deadline d(30s);
    // s0 keeps c out of its table, as checked above, so finding c must not depend on table
    // membership there.
    auto found = s2->dht->FindPeer(d.ctx, c->id());
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->addrs, c->host->Addrs());
  }
  {
    SCOPED_TRACE("refresh");
    Deadline d(30s);
    auto st = s1->dht->Refresh(d.ctx);
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_TRUE(s1->dht->routing_table().Contains(s2->id()));
    // A finished refresh has to leave no prefix length due, or the next round would repeat the
    // same lookups.
    EXPECT_TRUE(s1->dht->routing_table().CplsDueForRefresh().empty());
  }
}

// A port mapper that announces what the test sets.
struct SettableMapper : host::PortMapper {
  void Start(const std::vector<Multiaddr>&) override {}
  std::vector<Multiaddr> ExternalAddrs() const override {
    // The test replaces addrs while the host may be reading it, so both sides take mu. It is
    // mutable because this method is const.
    std::lock_guard lock(mu);
    return addrs;
  }
  void Close() override {}
  mutable std::mutex mu;
  std::vector<Multiaddr> addrs;
};

// Automatic mode serves once the host announces a public address (here, one a gateway
// mapped), and peers learn it by identify push and admit the node.
TEST(Dht, AutomaticModeServesOnceAPublicAddressIsAnnounced) {
  // Shared with the host, so the test can change the announced addresses after the host has
  // started. The node is put together by hand because MakeNode offers no way to set a port mapper.
  auto mapper = std::make_shared<SettableMapper>();
  auto n = std::make_unique<Node>();
  host::HostOptions ho{*crypto::PrivateKey::Generate(crypto::KeyType::kEd25519),
                       {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")}};
  ho.log = n->log.Fn();
  ho.nat = mapper;
  n->host = std::make_unique<host::Host>(std::move(ho));
  ASSERT_TRUE(n->host->Start());
  DhtOptions o;
  o.log = n->log.Fn();
  n->dht = std::make_unique<Dht>(*n->host, o);
  ASSERT_TRUE(n->dht->Start());
  EXPECT_FALSE(n->dht->server_mode()) << "loopback only";
  auto peer = MakeNode(Mode::kServer);
  Connect(*peer, *n);
  // Connect has waited for identify in both directions, so the peer store already has n's protocol
  // list and the absence means something.
  EXPECT_FALSE(peer->host->peer_store().Supports(n->id(), kProtocol));
  {
    // The lock ends with this block, before Bootstrap. ExternalAddrs takes the same mutex, and
    // holding it longer would block whoever asks for the addresses.
    std::lock_guard lock(mapper->mu);
    mapper->addrs = {*Multiaddr::Parse("/ip4/203.0.113.9/tcp/4001")};
  }
  n->dht->Bootstrap();  // the refresh looks at the addresses again
  ASSERT_TRUE(Eventually([&] { return n->dht->server_mode(); }));
  EXPECT_TRUE(Eventually([&] { return peer->host->peer_store().Supports(n->id(), kProtocol); }))
      << "identify push tells the peer";
  EXPECT_TRUE(Eventually([&] { return peer->dht->routing_table().Contains(n->id()); }));
}

TEST(Dht, ProvidersAndValuesAcrossServers) {
  auto s0 = MakeNode(Mode::kServer), s1 = MakeNode(Mode::kServer);
  auto a = MakeNode(Mode::kClient), b = MakeNode(Mode::kClient);
  // The links form a chain, a - s0 - s1 - b, so what a announces has to cross both servers'
  // neighbourhoods to reach b.
  Connect(*s1, *s0);
  Connect(*a, *s0);
  Connect(*b, *s1);
  // Each entry is one step of the chain: b starts at s1, s1 can name s0, and a starts at s0. A
  // lookup begun earlier could find an empty table and end with nothing.
  ASSERT_TRUE(Eventually([&] {
    return b->dht->routing_table().Contains(s1->id()) &&
           s1->dht->routing_table().Contains(s0->id()) &&
           a->dht->routing_table().Contains(s0->id());
  }));
  auto key = ContentKey("floodsub:t");
  {
    SCOPED_TRACE("a provides; b, two hops away, finds it");
    Deadline d(30s);
    auto st = a->dht->Provide(d.ctx, key);
    ASSERT_TRUE(st) << st.error().message();
    // An announcement is sent and not answered: the servers may take it in after Provide.
    std::vector<AddrInfo> found;
    // A lookup that found nothing is over, so each try starts a new one. All tries share the 30 s
    // of d, which also covers the lookup for the other key below.
    EXPECT_TRUE(Eventually([&] {
      found = Drain(*b->dht->FindProvidersAsync(d.ctx, key, 10), 30s);
      return !found.empty();
    })) << "b never found a's record";
    // Both servers may name a as a provider, yet b must report it once.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, a->id());
    EXPECT_EQ(found[0].addrs, a->host->Addrs());
    auto none = Drain(*b->dht->FindProvidersAsync(d.ctx, ContentKey("floodsub:other"), 10), 30s);
    EXPECT_TRUE(none.empty());
  }
  {
    SCOPED_TRACE("a provider key must be a multihash");
    Deadline d(30s);
    EXPECT_FALSE(a->dht->Provide(d.ctx, Bytes("not a multihash")));
  }
  {
    SCOPED_TRACE("a public key record put by b and read by a");
    // No node here runs under this key pair, so a can get the value only from a record that b's
    // put left on a server.
    auto kp = *crypto::PrivateKey::Generate(crypto::KeyType::kSecp256k1);
    auto owner = PeerId::FromPublicKey(kp.public_key());
    Deadline d(30s);
    auto st = b->dht->PutValue(d.ctx, PkKey(owner), kp.public_key().Marshal());
    ASSERT_TRUE(st) << st.error().message();
    auto v = a->dht->GetValue(d.ctx, PkKey(owner));
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, kp.public_key().Marshal());
    // Nobody put a record for a's own ID. The error has to be the not-found kind, which callers
    // can tell from a timeout or a failed lookup.
    auto missing = a->dht->GetValue(d.ctx, PkKey(a->id()));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(kErrNotFound)) << missing.error().message();
    // The record key names the owner's ID, so a value that is no public key cannot match it, even
    // though a good record for that key is already stored.
    auto bad = b->dht->PutValue(d.ctx, PkKey(owner), Bytes("garbage"));
    EXPECT_FALSE(bad);
  }
}

// Requests on a raw stream to a server; each refused one gets no answer and changes nothing,
// and the server goes on answering.
TEST(Dht, BadRequestsAreRefusedWithoutHarm) {
  // Limits this small let the steps below reach each of them with a handful of requests and a
  // short wait.
  DhtOptions o;
  o.idle_timeout = 2s;
  o.max_streams_per_peer = 4;
  o.providers.max_keys_per_provider = 3;
  auto s = MakeNode(Mode::kServer, o);
  // Runs without a DHT, so the streams the server counts for this peer are the ones the test opens
  // itself.
  auto peer = MakeNode(Mode::kClient, {}, false);
  Connect(*peer, *s);
  // The server counts a stream until its handler has ended, a little after our side closed
  // it: each step waits for that, so that no step is refused for the streams of the last.
  auto settled = [&] {
    return Eventually([&] { return s->dht->inbound_streams(peer->id()) == 0; });
  };
  // Sends one body on a stream of its own and turns each failure, from opening the stream to
  // parsing the answer, into an error. A refusal thus shows as a false result. So would a dead
  // server, which is why the last step asks for a proper answer.
  auto ask = [&](const std::vector<uint8_t>& frame_body) -> Expected<Message> {
    if (!settled()) return Fail(Error("the server still serves our earlier streams"));
    Deadline d(30s);
    auto st = peer->host->NewStream(s->id(), {kProtocol}, d.ctx);
    if (!st) return Fail(st.error());
    auto w = (*st)->WriteLengthPrefixed(frame_body);
    if (!w) return Fail(w.error());
    auto r = (*st)->ReadLengthPrefixed(kMaxResponseSize);
    (*st)->Close();
    if (!r) return Fail(r.error());
    return Message::Parse(*r);
  };
  auto message = [](MessageType t, std::vector<uint8_t> key) {
    Message m;
    m.type = t;
    m.key = std::move(key);
    return m;
  };
  auto other = *crypto::PrivateKey::Generate(crypto::KeyType::kEd25519);
  auto other_id = PeerId::FromPublicKey(other.public_key());

  // The value is the right public key for the message's key, so the differing record key is the
  // one thing left to refuse.
  Message wrong_key = message(MessageType::kPutValue, PkKey(other_id));
  wrong_key.record = Record{PkKey(peer->id()), other.public_key().Marshal(), ""};
  // Here both keys agree and the value alone is wrong.
  Message bad_value = message(MessageType::kPutValue, PkKey(other_id));
  bad_value.record = Record{PkKey(other_id), Bytes("not a key"), ""};
  Message no_ns = message(MessageType::kPutValue, Bytes("/blob/1"));
  no_ns.record = Record{Bytes("/blob/1"), Bytes("anything"), ""};
  Message no_record = message(MessageType::kPutValue, PkKey(other_id));
  // The oversized body is one byte past the limit. In {0x08, 0x07}, 0x08 is the tag of field 1 as
  // a varint and 7 its value, which lies above the last known type. In {0xff, 0xff, 0xff} each
  // byte has its continuation bit set, so the first tag does not end.
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
  } cases[] = {
      {"oversized", std::vector<uint8_t>(kMaxRequestSize + 1, 0)},
      {"an unknown type", {0x08, 0x07}},
      {"not protobuf", {0xff, 0xff, 0xff}},
      {"FIND_NODE without a key", message(MessageType::kFindNode, {}).Marshal()},
      {"GET_PROVIDERS for a key that is no multihash",
       message(MessageType::kGetProviders, Bytes("floodsub:t")).Marshal()},
      {"a record for another key than the message's", wrong_key.Marshal()},
      {"a record its validator refuses", bad_value.Marshal()},
      {"a record of a namespace without validator", no_ns.Marshal()},
      {"PUT_VALUE without a record", no_record.Marshal()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ask(c.body));
  }
  {
    SCOPED_TRACE("nothing was stored");
    Deadline d(30s);
    // Three keys cover the four refused puts: wrong_key, bad_value and no_record share the message
    // key for other_id, and wrong_key's record names a second key that must be empty too.
    for (auto* key : {&wrong_key.key, &no_ns.key, &wrong_key.record->key}) {
      auto r = ask(message(MessageType::kGetValue, *key).Marshal());
      // A key without a record still gets an answer, one with the record field absent, so success
      // and emptiness are checked apart.
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_FALSE(r->record);
    }
  }
  {
    SCOPED_TRACE("a provider announcement for another peer is passed over");
    auto key = ContentKey("x");
    Message add = message(MessageType::kAddProvider, key);
    // The entry names other_id, while the stream comes from peer.
    add.provider_peers.push_back(
        {other_id.bytes(), {Multiaddr::Parse("/ip4/10.9.9.9/tcp/1")->bytes()}, 0});
    ASSERT_TRUE(settled());
    Deadline d(30s);
    auto st = peer->host->NewStream(s->id(), {kProtocol}, d.ctx);
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->WriteLengthPrefixed(add.Marshal()));
    // ask first waits until the server counts no stream of ours, so the announcement has been
    // dealt with before this query goes out, although our end of its stream is still open.
    auto r = ask(message(MessageType::kGetProviders, key).Marshal());
    (*st)->Close();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->provider_peers.empty());
  }
  {
    SCOPED_TRACE("one peer provides at most 3 keys with us");
    Deadline d(30s);
    // Five keys are announced one after the other against a limit of three. Waiting for each
    // stream to end fixes the order in which they are taken in, which the check below relies on.
    for (int i = 0; i < 5; i++) {
      Message add = message(MessageType::kAddProvider, ContentKey("flood " + std::to_string(i)));
      add.provider_peers.push_back({peer->id().bytes(), {peer->host->Addrs()[0].bytes()}, 0});
      ASSERT_TRUE(settled()) << i;
      auto st = peer->host->NewStream(s->id(), {kProtocol}, d.ctx);
      ASSERT_TRUE(st);
      ASSERT_TRUE((*st)->WriteLengthPrefixed(add.Marshal()));
      // Closes our sending side alone, so the Read below can still wait for the server's end of
      // the stream.
      ASSERT_TRUE((*st)->CloseWrite());
      std::vector<uint8_t> buf(1);
      (void)(*st)->Read(buf);  // the server ends the stream once it has taken the request
      (*st)->Close();
    }
    for (int i = 0; i < 5; i++) {
      SCOPED_TRACE(i);
      auto r = ask(
          message(MessageType::kGetProviders, ContentKey("flood " + std::to_string(i))).Marshal());
      ASSERT_TRUE(r) << r.error().message();
      // Keys 0, 1 and 2 were taken and 3 and 4 refused: a provider at its limit keeps its old
      // keys, and new ones do not push them out.
      EXPECT_EQ(r->provider_peers.size(), i < 3 ? 1u : 0u);
    }
    // The total also shows that the announcement made for other_id left nothing behind.
    EXPECT_EQ(s->dht->provider_store().size(), 3u);
  }
  {
    SCOPED_TRACE("at most 4 streams of one peer at once; an idle one is reset");
    Deadline d(30s);
    std::vector<std::shared_ptr<host::YamuxStream>> held;
    // Needs a count of zero: one leftover stream would use up a slot and make the fourth open
    // below fail.
    ASSERT_TRUE(settled());
    for (int i = 0; i < 4; i++) {
      auto st = peer->host->NewStream(s->id(), {kProtocol}, d.ctx);
      ASSERT_TRUE(st) << i;
      held.push_back(*st);
    }
    std::vector<uint8_t> buf(16);
    // The reset may come before the negotiation's answer is read, or after.
    auto fifth = peer->host->NewStream(s->id(), {kProtocol}, d.ctx);
    // Both outcomes pass: the open itself fails, or it succeeds and the read brings an error or
    // the end of the stream. Receiving data is what would fail.
    if (fifth) {
      auto n = (*fifth)->Read(buf);
      EXPECT_FALSE(n && *n > 0) << "the fifth stream is reset";
    }
    // The first four are reset after 2 s without a request.
    for (int i = 0; i < 4; i++) {
      auto n = held[i]->Read(buf);
      EXPECT_FALSE(n && *n > 0) << i;
    }
    // The reset reaches us before the server's handler has logged and let its slot go.
    EXPECT_TRUE(Eventually([&] { return s->log.Has("idle for too long"); }));
  }
  {
    SCOPED_TRACE("the server still answers");
    // Starts as an error, so the failure text below has one to print; gtest evaluates that text
    // only when the expectation fails.
    Expected<Message> r = Fail(Error("no answer yet"));
    EXPECT_TRUE(Eventually([&] {
      r = ask(message(MessageType::kFindNode, peer->id().bytes()).Marshal());
      return r.has_value();
    })) << r.error().message();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, MessageType::kFindNode);
  }
}

// Servers that answer garbage, the wrong type, or never, cost a lookup at most one request
// timeout each and leave the table.
TEST(Dht, BadAnswersAreSurvived) {
  DhtOptions o;
  o.rpc_timeout = 3s;
  auto c = MakeNode(Mode::kClient, o);
  auto good = MakeNode(Mode::kServer);
  // Counted in a stream handler and read by the test, possibly on different threads, hence atomic.
  std::atomic<int> silent_served{0};
  // The garbage is a message of unknown type 7. The huge length is a bare varint prefix: four
  // bytes with 7 set bits each and 0x0f on top make 2^32 - 1 = 4294967295, and no body follows it.
  struct Bad {
    const char* name;
    std::function<void(host::YamuxStream&)> serve;
  } bads[] = {
      {"garbage",
       [](host::YamuxStream& s) {
         (void)s.WriteLengthPrefixed(std::vector<uint8_t>{0x08, 0x07});
       }},
      {"wrong type",
       [](host::YamuxStream& s) {
         Message m;
         m.type = MessageType::kGetValue;
         (void)s.WriteLengthPrefixed(m.Marshal());
       }},
      {"huge length",
       [](host::YamuxStream& s) {
         (void)s.Write(std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff, 0x0f});
       }},
      {"silent",
       [&](host::YamuxStream& s) {
         silent_served++;
         std::vector<uint8_t> buf(64);
         // Reads on without answering until the caller ends or resets the stream, so the handler
         // lasts as long as the caller's patience.
         while (true) {
           auto n = s.Read(buf);
           if (!n || *n == 0) return;
         }
       }},
  };
  // The bad ones first: the good one's admission then finds the table not empty and starts
  // no refresh of its own, which would meet the bad ones before the lookup below does.
  std::vector<std::unique_ptr<Node>> bad_nodes;
  for (const auto& b : bads) {
    auto n = MakeNode(Mode::kClient, {}, false);
    // The handler outlives this loop's variables, so it holds its own copy of the function. The
    // silent one also refers to silent_served, which is declared before bad_nodes and so is
    // destroyed after the hosts.
    auto serve = b.serve;
    n->host->SetStreamHandler(kProtocol,
                              [serve](std::shared_ptr<host::YamuxStream> s, const PeerId&) {
                                // The request is read in full first, so the bad answer, and not an
                                // early write, is what the client has to cope with.
                                auto req = s->ReadLengthPrefixed(kMaxRequestSize);
                                if (req) serve(*s);
                              });
    Connect(*c, *n);
    // Put it in the table directly, as if it had answered once.
    c->dht->routing_table().TryAdd(n->id(), true);
    bad_nodes.push_back(std::move(n));
  }
  Connect(*c, *good);
  ASSERT_TRUE(Eventually([&] { return c->dht->routing_table().Contains(good->id()); }));
  // Five entries, the four bad nodes and the good one, make sure that the lookup starts with all
  // of them as candidates.
  ASSERT_EQ(c->dht->routing_table().Size(), 1 + bad_nodes.size());
  Deadline d(60s);
  auto start = sync::Clock::now();
  auto closest = c->dht->GetClosestPeers(d.ctx, good->id().bytes());
  ASSERT_TRUE(closest) << closest.error().message();
  // Peers that failed to answer properly must not appear in the result, however close their IDs
  // are.
  EXPECT_EQ(*closest, std::vector<PeerId>{good->id()});
  // Even one after another, four timeouts of 3 s come to 12 s, so 40 s leaves room for a slow
  // machine and still catches a lookup that hangs.
  EXPECT_LT(sync::Clock::now() - start, 40s);
  // Without this, a lookup that skipped the silent node would pass and the timeout would go
  // untested.
  EXPECT_GE(silent_served.load(), 1);
  for (size_t i = 0; i < bad_nodes.size(); i++) {
    SCOPED_TRACE(bads[i].name);
    EXPECT_FALSE(c->dht->routing_table().Contains(bad_nodes[i]->id()));
  }
  EXPECT_TRUE(c->dht->routing_table().Contains(good->id()));
}

}  // namespace
}  // namespace corvex::libp2p::kaddht
