// The host's NAT port mapper with a gateway of the test's own, and with none found: what
// the host announces, renewals, and removal at stop. No test here talks to a real router.
#include "platform/libp2p/nat/nat_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/libp2p/host/echo_host_test_util.h"
#include "platform/libp2p/host/host.h"

namespace corvex::libp2p::nat {
namespace {

using namespace std::chrono_literals;
using host::testutil::Eventually;
using host::testutil::LogSink;

// A gateway that records what it is asked to do. The record lives in a shared State because the
// manager destroys its gateway on Close, while the tests read the lists afterwards. The mutex is
// needed since the manager's task writes to the lists while the test thread looks at them.
struct FakeGateway : corvex::nat::Gateway {
  struct State {
    std::mutex mu;
    std::vector<uint16_t> added, deleted;
    uint16_t refuse = 0;  // a port the gateway will not map
  };
  explicit FakeGateway(std::shared_ptr<State> s) : state(std::move(s)) {}
  std::string Type() const override { return "test"; }
  Expected<std::string> ExternalIp() override { return std::string("203.0.113.9"); }
  Expected<uint16_t> AddMapping(corvex::nat::Protocol, uint16_t internal, uint16_t external,
                                const std::string&, std::chrono::seconds) override {
    std::lock_guard lock(state->mu);
    // The default of 0 refuses nothing, as the manager does not ask for port 0.
    if (internal == state->refuse) return Fail(Error("conflict"));
    state->added.push_back(internal);
    // Grants exactly the external port asked for, so the tests can predict the announced address
    // from the listen port.
    return external;
  }
  Status DeleteMapping(corvex::nat::Protocol, uint16_t internal, uint16_t) override {
    std::lock_guard lock(state->mu);
    state->deleted.push_back(internal);
    return {};
  }
  std::shared_ptr<State> state;
};

// A discovery that finds the fake gateway at once.
auto Finds(std::shared_ptr<FakeGateway::State> state) {
  return [state](const sync::Context&) -> Expected<std::unique_ptr<corvex::nat::Gateway>> {
    return std::unique_ptr<corvex::nat::Gateway>(new FakeGateway(state));
  };
}

uint16_t PortOf(const Multiaddr& a) {
  // Dereferences without a check, so the address must have a tcp part.
  auto t = *a.ValueFor(proto::kTcp);
  return static_cast<uint16_t>(t[0] << 8 | t[1]);
}

// Builds and starts a host with a fresh Ed25519 key and the given listen addresses. `nat` may be
// null for a host without a port mapper. Callers pass tcp port 0 to have the system pick a free
// one and read it back from Addrs().
std::unique_ptr<host::Host> HostWith(std::shared_ptr<NatManager> nat,
                                     std::vector<std::string> listen, LogSink& log) {
  host::HostOptions o{*crypto::PrivateKey::Generate(crypto::KeyType::kEd25519), {}};
  for (const auto& l : listen) o.listen.push_back(*Multiaddr::Parse(l));
  o.nat = std::move(nat);
  o.log = log.Fn();
  auto h = std::make_unique<host::Host>(std::move(o));
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(h->Start());
  return h;
}

// Follows one mapping through its whole life: announced by the host, learned by a peer, renewed,
// and deleted when the host stops.
TEST(NatManager, MappedPortsAreAnnouncedRenewedAndRemoved) {
  auto state = std::make_shared<FakeGateway::State>();
  LogSink log;
  NatOptions o;
  o.discover = Finds(state);
  // Short enough for a second pass to happen within the test; the default is 20 minutes.
  o.renew = 1s;
  o.log = log.Fn();
  o.map_loopback = true;
  auto nat = std::make_shared<NatManager>(o);
  auto h = HostWith(nat, {"/ip4/127.0.0.1/tcp/0"}, log);
  uint16_t open_port = PortOf(h->Addrs()[0]);
  auto external = *Multiaddr::Parse("/ip4/203.0.113.9/tcp/" + std::to_string(open_port));
  ASSERT_TRUE(nat->WaitReady(30s));
  EXPECT_TRUE(nat->has_gateway());
  {
    SCOPED_TRACE("announced beside the listen addresses");
    // WaitReady covers the search but not the mapping that follows it, so the second address has
    // to be polled for.
    ASSERT_TRUE(Eventually([&] { return h->Addrs().size() == 2; }));
    EXPECT_EQ(h->Addrs()[1], external);
    // A second host connects over the listen address and must learn the external one from
    // identify, not from the address it dialled.
    auto peer = host::testutil::MakeEchoHost();
    auto c =
        peer->Connect(*Multiaddr::Parse(h->Addrs()[0].ToString() + "/p2p/" + h->id().ToString()));
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(peer->WaitIdentified(h->id(), 30000ms));
    auto info = peer->peer_store().Get(h->id());
    ASSERT_TRUE(info);
    EXPECT_NE(std::find(info->addrs.begin(), info->addrs.end(), external), info->addrs.end())
        << "identify tells the mapped address";
  }
  {
    SCOPED_TRACE("renewed every period");
    EXPECT_TRUE(Eventually([&] {
      // The lock is taken anew in each poll, which leaves the gateway free to record between
      // polls.
      std::lock_guard lock(state->mu);
      return state->added.size() >= 2;
    }));
    std::lock_guard lock(state->mu);
    // A renewal asks for the same port again, so the list holds repeats of a single value.
    for (auto p : state->added) EXPECT_EQ(p, open_port);
  }
  // Stop comes before the lock below: removing the mapping takes the same mutex, and holding it
  // here would deadlock.
  h->Stop();
  std::lock_guard lock(state->mu);
  // One deletion is expected however many renewals there were, since each pass replaces the
  // manager's list instead of adding to it.
  EXPECT_EQ(state->deleted, std::vector<uint16_t>{open_port}) << "removed at stop";
  EXPECT_TRUE(log.Has("nat: found a test gateway"));
}

TEST(NatManager, RefusedPortsAreLoggedAndNotAnnounced) {
  auto state = std::make_shared<FakeGateway::State>();
  LogSink log;
  NatOptions o;
  o.discover = Finds(state);
  o.log = log.Fn();
  o.map_loopback = true;
  auto nat = std::make_shared<NatManager>(o);
  // The port is known only once the host listens: take a free one first, then listen on it.
  auto probe = HostWith(nullptr, {"/ip4/127.0.0.1/tcp/0"}, log);
  uint16_t port = PortOf(probe->Addrs()[0]);
  // The probe must release the port before the second host can listen on it.
  probe->Stop();
  probe.reset();
  // Set without the lock, as the manager has not been started and nothing else uses the state yet.
  state->refuse = port;
  host::HostOptions ho{*crypto::PrivateKey::Generate(crypto::KeyType::kEd25519),
                       {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(port))}};
  ho.nat = nat;
  ho.log = log.Fn();
  host::Host h(std::move(ho));
  ASSERT_TRUE(h.Start());
  ASSERT_TRUE(nat->WaitReady(30s));
  // The refusal is logged by the background task after waiters are woken, hence the polling.
  EXPECT_TRUE(Eventually([&] { return log.Has("not mapped: conflict"); }));
  // Only the listen address is left, because a refused port adds nothing to announce.
  EXPECT_EQ(h.Addrs().size(), 1u);
}

TEST(NatManager, LoopbackListenersAreNotMappedByDefault) {
  auto state = std::make_shared<FakeGateway::State>();
  LogSink log;
  NatOptions o;
  o.discover = Finds(state);
  o.log = log.Fn();
  auto nat = std::make_shared<NatManager>(o);
  auto h = HostWith(nat, {"/ip4/127.0.0.1/tcp/0"}, log);
  ASSERT_TRUE(nat->WaitReady(30s));
  // The search runs even when there is nothing to map, so a gateway is still reported.
  EXPECT_TRUE(nat->has_gateway());
  // Stopping first ends the background task, so the empty lists below are final and not merely
  // read too early.
  h->Stop();
  std::lock_guard lock(state->mu);
  EXPECT_TRUE(state->added.empty()) << "no gateway forwards to a loopback listener";
  EXPECT_TRUE(state->deleted.empty());
}

TEST(NatManager, NoGatewayLeavesTheAddressesAsTheyAre) {
  LogSink log;
  NatOptions o;
  o.discover = [](const sync::Context&) -> Expected<std::unique_ptr<corvex::nat::Gateway>> {
    return Fail(corvex::nat::kErrNoGateway);
  };
  o.log = log.Fn();
  o.map_loopback = true;
  auto nat = std::make_shared<NatManager>(o);
  auto h = HostWith(nat, {"/ip4/127.0.0.1/tcp/0"}, log);
  ASSERT_TRUE(nat->WaitReady(30s));
  EXPECT_FALSE(nat->has_gateway());
  EXPECT_EQ(h->Addrs().size(), 1u);
  // No polling is needed: the manager logs a failed search before it wakes those in WaitReady.
  EXPECT_TRUE(log.Has("nat: no port mapping: nat: no gateway found"));
  h->Stop();
  EXPECT_TRUE(nat->ExternalAddrs().empty());
}

}  // namespace
}  // namespace corvex::libp2p::nat
