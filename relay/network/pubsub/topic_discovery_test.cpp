// Topic discovery: against a scripted discovery service (what is asked, how often, with which
// namespace and options, and when advertising ends), and over our DHT on 127.0.0.1, where an
// engine that only joined a topic finds and dials the engine that subscribed to it.
#include "relay/network/pubsub/topic_discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/libp2p/discovery/routing_discovery.h"
#include "platform/libp2p/kaddht/dht_test_util.h"
#include "relay/network/pubsub/engine_test_util.h"
#include "relay/network/pubsub/gossipsub.h"
#include "relay/network/pubsub/revadid.h"

namespace corvex::relay::network::pubsub {
namespace {

namespace disc = libp2p::discovery;
using testutil::Eventually;

// A service that records every call. Advertise either fails or holds until its context ends
// (so a test sees when advertising stops); FindPeers either fails or hands out a stream the
// test closes.
class ScriptedService : public disc::Discovery {
 public:
  // Holds the options already applied, so a test reads the resulting TTL and limit instead of a
  // list in which a later entry overrides an earlier one.
  struct Call {
    std::string ns;
    disc::Options opts;
  };

  Expected<sync::Duration> Advertise(const sync::Context& ctx, const std::string& ns,
                                     const std::vector<disc::Option>& opts) override {
    {
      std::lock_guard lock(mu_);
      advertised_.push_back({ns, disc::Apply(opts)});
      // Raised together with the record, before the call fails or waits, so a test that sees
      // active_ at 1 knows the service has been reached.
      active_++;
    }
    cv_.notify_all();
    if (advertise_fails_) {
      std::lock_guard lock(mu_);
      active_--;
      return Fail("boom");
    }
    // Holds the caller for the whole time of advertising. advertiseLoop therefore stays inside its
    // first call, and one entry in advertised_ stands for one advertising task.
    ctx.Wait();
    {
      std::lock_guard lock(mu_);
      active_--;
      ended_++;
    }
    cv_.notify_all();
    // By now the context has ended, so advertiseLoop's wait for these 60 s returns at once and
    // there is no second call.
    return sync::Duration(60s);
  }

  Expected<std::shared_ptr<sync::Chan<libp2p::AddrInfo>>> FindPeers(
      const sync::Context&, const std::string& ns, const std::vector<disc::Option>& opts) override {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so failed searches count in found_ too. They add no
    // stream, so the n-th entry of found_ matches the n-th of streams_ only while no search has
    // failed.
    found_.push_back({ns, disc::Apply(opts)});
    cv_.notify_all();
    if (find_fails_) return Fail("no route");
    // Room for eight records lets Answer send its few without waiting for the connector to read
    // them.
    auto c = std::make_shared<sync::Chan<libp2p::AddrInfo>>(8);
    streams_.push_back(c);
    return c;
  }

  // Hands `records` to the stream of the n-th search (from 0) and ends it.
  bool Answer(size_t n, const std::vector<libp2p::AddrInfo>& records) {
    std::shared_ptr<sync::Chan<libp2p::AddrInfo>> c;
    {
      std::unique_lock lock(mu_);
      // Index n needs n + 1 streams: Answer(1, ...) waits until the second search has been handed
      // its stream, and gives up after 30 s.
      if (!cv_.wait_for(lock, 30s, [&] { return streams_.size() > n; })) return false;
      // The pointer is copied out so that the sends below run without mu_; a send that had to wait
      // would otherwise block FindPeers and the test's own checks.
      c = streams_[n];
    }
    for (const auto& r : records) c->Send(r);
    // The end of the stream lets Connect return, after which the search reports itself finished
    // and the topic may be searched again.
    c->Close();
    return true;
  }
  // Ends every stream handed out so far.
  void CloseStreams() {
    std::lock_guard lock(mu_);
    // The streams stay in the list, so the indexes Answer uses do not shift, and a later call
    // closes the same streams once more.
    for (auto& s : streams_) s->Close();
  }
  template <class F>
  bool WaitUntil(F cond) {
    std::unique_lock lock(mu_);
    // cond runs with mu_ held, so it has to read the fields directly. Calling finds() inside it
    // would lock the same mutex twice and hang.
    return cv_.wait_for(lock, 30s, cond);
  }
  size_t finds() {
    std::lock_guard lock(mu_);
    return found_.size();
  }

  // Atomic because the test sets them from its own thread while engine tasks read them;
  // advertise_fails_ is read without mu_.
  std::atomic<bool> advertise_fails_{false}, find_fails_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> advertised_, found_;
  int active_ = 0, ended_ = 0;
  std::vector<std::shared_ptr<sync::Chan<libp2p::AddrInfo>>> streams_;
};

// A flood router whose answer to "enough peers?" the test sets.
class StarvingRouter : public testutil::FloodRouter {
 public:
  // Ignores topic and count, so one flag decides for every topic. The test thread writes it while
  // the event loop reads it, hence the atomic.
  bool EnoughPeers(const std::string&, int) override { return enough.load(); }
  // True at first, so the poll starts no searches until a test sets it to false.
  std::atomic<bool> enough{true};
};

// An engine on a host of its own, with topic discovery over `service`.
struct Engine {
  explicit Engine(std::shared_ptr<disc::Discovery> service, std::vector<DiscoverOpt> dopts = {},
                  libp2p::host::Host* on = nullptr) {
    // Without a host from the caller the engine starts and owns one. A host passed in stays the
    // caller's, and the destructor does not stop it.
    if (!on) {
      own_host = testutil::StartHost();
      on = own_host.get();
    }
    host = on;
    router = std::make_shared<StarvingRouter>();
    std::tie(ctx, cancel) = sync::WithCancel(sync::Context());
    auto e = NewPubSub(ctx, host, router,
                       {WithMessageSigning(false), WithStrictSignatureVerification(false),
                        WithDiscovery(std::move(service), std::move(dopts))});
    // A constructor cannot use ASSERT_TRUE, so a failure is only recorded here and ps stays null.
    EXPECT_TRUE(e) << e.error().message();
    if (e) ps = std::move(*e);
  }
  ~Engine() {
    // Teardown runs from the user to the used: the context ends the engine's tasks, then the
    // engine goes, and only then the host it works on is stopped.
    cancel();
    ps.reset();
    if (own_host) own_host->Stop();
  }
  // Returns once every task handed to the loop before it has run.
  void Sync() {
    ASSERT_TRUE(ps->eval([] {}));
  }

  std::unique_ptr<libp2p::host::Host> own_host;
  libp2p::host::Host* host;
  std::shared_ptr<StarvingRouter> router;
  sync::Context ctx;
  sync::CancelFunc cancel;
  std::unique_ptr<PubSub> ps;
};

TEST(TopicDiscovery, NamespaceIsPrefixedAndStoredOptionsWin) {
  auto service = std::make_shared<ScriptedService>();
  pubSubDiscovery d(service, {disc::Limit(100), disc::TTL(60s)});
  auto [ctx, cancel] = sync::WithCancel(sync::Context());
  sync::TaskGroup advertiser;
  // The scripted Advertise does not return until its context ends, so it needs a task of its own
  // while the test goes on to FindPeers.
  EXPECT_TRUE(
      advertiser.Go([&, ctx = ctx] { (void)d.Advertise(ctx, "/chat/x", {disc::TTL(5s)}); }));
  // The task may not have run yet; once the record is there, reading advertised_[0] below is
  // valid.
  ASSERT_TRUE(service->WaitUntil([&] { return !service->advertised_.empty(); }));
  ASSERT_TRUE(d.FindPeers(ctx, "0xab", {disc::Limit(3)}));
  // Releases the waiting Advertise. The task has to be joined before the locals it captured by
  // reference go out of scope.
  cancel();
  advertiser.Wait();
  std::lock_guard lock(service->mu_);
  EXPECT_EQ(service->advertised_[0].ns, "floodsub:/chat/x");
  // The merged list reads 5 s, then 60 s, and the last one counts. The limit below works the same
  // way: 3, then 100, leaves 100.
  EXPECT_EQ(service->advertised_[0].opts.ttl, sync::Duration(60s)) << "the stored TTL wins";
  EXPECT_EQ(service->found_[0].ns, "floodsub:0xab");
  EXPECT_EQ(service->found_[0].opts.limit, 100u) << "the stored limit wins";
}

TEST(TopicDiscovery, FailingOptionOrConnectorFailsConstruction) {
  auto host = testutil::StartHost();
  auto service = std::make_shared<ScriptedService>();
  auto router = std::make_shared<testutil::FloodRouter>();
  struct Case {
    const char* name;
    DiscoverOpt opt;
    const char* want;
  } cases[] = {
      {"an option fails", [](discoverOptions&) -> Status { return Fail("bad option"); },
       "bad option"},
      {"the connector cannot be built",
       [](discoverOptions& o) -> Status {
         // Replacing the factory succeeds as an option; the failure comes later, when Start calls
         // the factory with the engine's host.
         o.connFactory =
             [](libp2p::host::Host&) -> Expected<std::unique_ptr<disc::BackoffConnector>> {
           return Fail("no connector");
         };
         return {};
       },
       "no connector"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = NewPubSub(sync::Context(), host.get(), router, {WithDiscovery(service, {c.opt})});
    ASSERT_FALSE(e);
    // Both routes have to deliver the original message unchanged to the caller of NewPubSub.
    EXPECT_EQ(e.error().message(), c.want);
  }
  host->Stop();
}

TEST(TopicDiscovery, AdvertisesFromFirstSubscriptionUntilLastIsGone) {
  auto service = std::make_shared<ScriptedService>();
  Engine e(service, {WithDiscoveryOpts({disc::Limit(100), disc::TTL(60s)})});
  auto t = e.ps->Join("t");
  ASSERT_TRUE(t);
  // Whatever Join handed to the event loop has run after this, so the emptiness check is not
  // merely too early.
  e.Sync();
  {
    std::lock_guard lock(service->mu_);
    EXPECT_TRUE(service->advertised_.empty()) << "joining alone advertises nothing";
  }
  auto s1 = (*t)->Subscribe();
  // The second subscription calls for advertising a topic that already has an entry in
  // advertising_, and so has to start nothing.
  auto s2 = (*t)->Subscribe();
  ASSERT_TRUE(s1 && s2);
  ASSERT_TRUE(service->WaitUntil([&] { return service->active_ == 1; }))
      << "the first subscription starts advertising";
  e.Sync();
  (*s1)->Cancel();
  // Lets the event loop take in the first cancel before the check that advertising goes on.
  e.Sync();
  {
    std::lock_guard lock(service->mu_);
    EXPECT_EQ(service->advertised_.size(), 1u) << "one advertising task for two subscriptions";
    EXPECT_EQ(service->advertised_[0].ns, "floodsub:t");
    EXPECT_EQ(service->advertised_[0].opts.ttl, sync::Duration(60s));
    EXPECT_EQ(service->ended_, 0) << "one subscription left: still advertised";
  }
  (*s2)->Cancel();
  // ended_ rises only when the context of a waiting Advertise ends. The engine is still alive
  // here, so it was StopAdvertise that ended it.
  ASSERT_TRUE(service->WaitUntil([&] { return service->ended_ == 1; }))
      << "the last cancel ends advertising";
}

TEST(TopicDiscovery, FailedAdvertiseWarns) {
  // Created before the engine, so that it is in place for the very first attempt and outlives the
  // engine's tasks.
  testutil::LogCapture log;
  auto service = std::make_shared<ScriptedService>();
  // Has to be set before the subscription, because the first attempt follows it directly and a
  // successful one would wait inside the service.
  service->advertise_fails_ = true;
  Engine e(service);
  auto s = e.ps->Subscribe("room");
  ASSERT_TRUE(s);
  ASSERT_TRUE(Eventually([&] {
    return testutil::Logged(log, "bootstrap: error providing rendezvous for room: boom");
  }));
  // The next attempt waits two minutes: a few seconds later there has been none.
  std::this_thread::sleep_for(2s);
  std::lock_guard lock(service->mu_);
  // The pause after a failure is kAdvertiseRetryInterval, 2 min, against the 2 s slept here, so a
  // second entry would mean that the pause was skipped.
  EXPECT_EQ(service->advertised_.size(), 1u);
}

TEST(TopicDiscovery, OneSearchPerTopicAtATimeAndPollsWhileStarving) {
  auto service = std::make_shared<ScriptedService>();
  Engine e(service);
  // Set before Join, so that the first poll to see the topic already finds it short of peers.
  e.router->enough = false;
  auto t = e.ps->Join("t");
  ASSERT_TRUE(t);
  // The stream of this search stays open. The service ignores the 10 s deadline and Connect runs
  // under the engine's context, so the search lasts until CloseStreams.
  ASSERT_TRUE(service->WaitUntil([&] { return service->found_.size() == 1; }))
      << "the poll searches for a starving joined topic";
  // While that search runs, subscriptions and polls ask again and again: no second search.
  auto s1 = (*t)->Subscribe();
  auto s2 = (*t)->Subscribe();
  ASSERT_TRUE(s1 && s2);
  std::this_thread::sleep_for(2500ms);  // at least two polls
  EXPECT_EQ(service->finds(), 1u);
  // Ends the first search; its report frees the topic, and the next poll, at most about a second
  // later, can start another.
  service->CloseStreams();
  ASSERT_TRUE(service->WaitUntil([&] { return service->found_.size() >= 2; }))
      << "a new search once the first has finished";
  EXPECT_EQ(service->found_[1].ns, "floodsub:t");
  // A router with enough peers stops the polling searches.
  e.router->enough = true;
  service->CloseStreams();
  // Longer than one poll interval, so a request queued before the flag changed still has time to
  // become a search and be counted in settled.
  std::this_thread::sleep_for(1500ms);
  size_t settled = service->finds();
  // An open stream would hold back new searches by itself. With it closed, only the router's
  // answer can explain that the count stands still.
  service->CloseStreams();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(service->finds(), settled) << "no searches while the router has enough peers";
}

TEST(TopicDiscovery, FailedSearchIsLoggedAndRetriedByThePoll) {
  testutil::LogCapture log;
  auto service = std::make_shared<ScriptedService>();
  // A failed search returns before it reaches the connector and frees the topic at once, so a
  // retry waits only for the next poll.
  service->find_fails_ = true;
  Engine e(service);
  e.router->enough = false;
  auto t = e.ps->Join("t");
  ASSERT_TRUE(t);
  ASSERT_TRUE(Eventually(
      [&] { return testutil::Logged(log, "error finding peers for topic t: no route"); }));
  ASSERT_TRUE(service->WaitUntil([&] { return service->found_.size() >= 2; }))
      << "the next poll searches again";
}

TEST(TopicDiscovery, FoundPeersAreDialledOncePerBackoffAndNeverOurselves) {
  auto service = std::make_shared<ScriptedService>();
  auto host = testutil::StartHost();
  auto other = testutil::StartHost();
  // Built by hand instead of from the service, so that the test keeps a pointer through which it
  // can read the connector's dial count.
  auto d = std::make_shared<discover>(
      std::make_shared<pubSubDiscovery>(service, std::vector<disc::Option>{}),
      defaultDiscoverOptions());
  auto router = std::make_shared<StarvingRouter>();
  router->enough = false;
  auto [ctx, cancel] = sync::WithCancel(sync::Context());
  auto ps = NewPubSub(ctx, host.get(), router, {WithDiscovery(d)});
  ASSERT_TRUE(ps);
  ASSERT_TRUE((*ps)->Join("t"));
  const libp2p::AddrInfo found{other->id(), other->Addrs()};
  {
    SCOPED_TRACE("first search: the peer, ourselves and an empty ID");
    // Three records go in and one dial may come out: our own address and the empty ID have to be
    // passed over.
    ASSERT_TRUE(service->Answer(0, {found, {host->id(), host->Addrs()}, {PeerId(), {}}}));
    ASSERT_TRUE(Eventually([&] { return host->Connected(other->id()); })) << "never dialled";
    EXPECT_EQ(d->connector()->dials(), 1u) << "only the peer is dialled";
  }
  {
    SCOPED_TRACE("the next search finds it again within its back-off of 10 s");
    // With the connection still up, a missing second dial would prove nothing. After the
    // disconnect only the back-off can hold it back.
    host->Disconnect(other->id());
    ASSERT_TRUE(service->Answer(1, {found}));
    // One search per topic runs at a time, so a third call to the service shows that the second
    // search has read its stream to the end. Only then is the dial count final.
    ASSERT_TRUE(service->WaitUntil([&] { return service->found_.size() >= 3; }))
        << "the second search ended";
    EXPECT_EQ(d->connector()->dials(), 1u) << "re-dialled before its back-off";
  }
  cancel();
  // The third search still has an open stream at this point; it is closed before the engine is
  // destroyed.
  service->CloseStreams();
  ps->reset();
  other->Stop();
  host->Stop();
}

TEST(TopicDiscovery, BootstrapAsksSearchesAndEnds) {
  auto service = std::make_shared<ScriptedService>();
  service->find_fails_ = true;  // each search ends at once
  {
    SCOPED_TRACE("before Start: ready at once");
    // Never given to an engine, so p_ is null and Bootstrap returns true without asking, although
    // the readiness test would say no.
    discover idle(std::make_shared<pubSubDiscovery>(service, std::vector<disc::Option>{}),
                  defaultDiscoverOptions());
    EXPECT_TRUE(idle.Bootstrap(sync::Context(), "t", [](PubSubRouter*, const std::string&) {
      return Expected<bool>(false);
    }));
  }
  auto host = testutil::StartHost();
  auto d = std::make_shared<discover>(
      std::make_shared<pubSubDiscovery>(service, std::vector<disc::Option>{}),
      defaultDiscoverOptions());
  auto router = std::make_shared<testutil::FloodRouter>();
  sync::Context ctx;
  sync::CancelFunc cancel;
  std::tie(ctx, cancel) = sync::WithCancel(sync::Context());
  auto ps = NewPubSub(ctx, host.get(), router, {WithDiscovery(d)});
  ASSERT_TRUE(ps);
  {
    SCOPED_TRACE("ready on the third question, with a search after each no");
    std::atomic<int> asked{0};
    PubSubRouter* seen = nullptr;
    // Round one: no, a search, a pause of 100 ms. Round two: the same. Round three: yes. That
    // makes three questions and at least two searches.
    EXPECT_TRUE(d->Bootstrap(sync::Context(), "t", [&](PubSubRouter* r, const std::string& t) {
      seen = r;
      EXPECT_EQ(t, "t");
      return Expected<bool>(++asked == 3);
    }));
    EXPECT_EQ(asked.load(), 3);
    EXPECT_EQ(seen, router.get());
    EXPECT_GE(service->finds(), 2u);
  }
  {
    SCOPED_TRACE("never ready: ends with the caller's context");
    // The readiness test never agrees, so the rounds go on until this 1 s runs out, which makes
    // Bootstrap return false.
    auto [c, stop] = sync::WithTimeout(sync::Context(), 1s);
    EXPECT_FALSE(d->Bootstrap(
        c, "t", [](PubSubRouter*, const std::string&) { return Expected<bool>(false); }));
    stop();
  }
  {
    SCOPED_TRACE("an error counts as not ready; the engine's end ends it");
    sync::TaskGroup stopper;
    // The caller's context below has no end of its own, so Bootstrap can return only because this
    // task cancels the engine's context after 500 ms.
    EXPECT_TRUE(stopper.Go([&] {
      std::this_thread::sleep_for(500ms);
      cancel();
    }));
    EXPECT_FALSE(d->Bootstrap(sync::Context(), "t", [](PubSubRouter*, const std::string&) {
      return Expected<bool>(Fail("not yet"));
    }));
    // The task uses cancel by reference and has to be finished before the test goes on to tear
    // down the engine.
    stopper.Wait();
  }
  ps->reset();
  host->Stop();
}

TEST(TopicDiscovery, PublishWithAReadinessTestWaitsForTheRouter) {
  auto service = std::make_shared<ScriptedService>();
  service->find_fails_ = true;  // each search ends at once
  Engine e(service);
  auto t = e.ps->Join("t");
  ASSERT_TRUE(t);
  auto sub = (*t)->Subscribe();
  ASSERT_TRUE(sub);
  const std::vector<uint8_t> data{'r'};
  {
    SCOPED_TRACE("ready on the third question: published after two searches");
    std::atomic<int> asked{0};
    // The subscription above may already have caused a search, so the searches are counted from
    // here and not from zero.
    size_t finds = service->finds();
    auto st = (*t)->Publish(sync::Context(), data,
                            {WithReadiness([&](PubSubRouter*, const std::string& topic) {
                              EXPECT_EQ(topic, "t");
                              return Expected<bool>(++asked == 3);
                            })});
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(asked.load(), 3);
    // Two refusals, each followed by a search before the next question; other requests may add
    // more, hence "at least".
    EXPECT_GE(service->finds(), finds + 2);
    // Taking the message out here also leaves the subscription empty for the check further down
    // that nothing more arrives.
    EXPECT_EQ(testutil::NextData(**sub), "r");
  }
  {
    SCOPED_TRACE("never ready: the caller's context ends the publish, nothing is sent");
    auto [c, stop] = sync::WithTimeout(sync::Context(), 1s);
    auto st = (*t)->Publish(
        c, data,
        {WithReadiness([](PubSubRouter*, const std::string&) { return Expected<bool>(false); })});
    stop();
    ASSERT_FALSE(st);
    // The publish has to report why the waiting ended, here the 1 s deadline of the caller's
    // context.
    EXPECT_TRUE(st.error().Is(sync::kErrDeadlineExceeded)) << st.error().message();
    auto [c2, stop2] = sync::WithTimeout(sync::Context(), 1s);
    // The engine delivers to its own subscription, as the first part showed, so a message sent in
    // spite of the error would turn up within this second.
    EXPECT_FALSE((*sub)->Next(c2)) << "a message went out";
    stop2();
  }
  {
    SCOPED_TRACE("a failing option fails the publish");
    auto st = (*t)->Publish(sync::Context(), data,
                            {[](PublishOptions*) -> Status { return Fail("bad option"); }});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "bad option");
  }
}

// A DHT server and two nodes in auto mode that know it, and only it.
std::tuple<std::unique_ptr<libp2p::kaddht::testutil::Node>,
           std::unique_ptr<libp2p::kaddht::testutil::Node>,
           std::unique_ptr<libp2p::kaddht::testutil::Node>>
ServerAndTwo() {
  using libp2p::kaddht::Mode;
  auto s = libp2p::kaddht::testutil::MakeNode(Mode::kServer);
  auto a = libp2p::kaddht::testutil::MakeNode(Mode::kAuto);
  auto b = libp2p::kaddht::testutil::MakeNode(Mode::kAuto);
  for (auto* n : {a.get(), b.get()}) {
    // The two nodes are connected to the server and not to each other, so a later connection
    // between them has to come from discovery.
    libp2p::kaddht::testutil::Connect(*n, *s);
    // Lookups and advertisements start from the routing table, so a test that went on earlier
    // could find it empty. EXPECT is used because ASSERT cannot return from a function with a
    // result.
    EXPECT_TRUE(Eventually([&] { return n->dht->routing_table().Contains(s->id()); }))
        << "step: the server in every table";
  }
  return {std::move(s), std::move(a), std::move(b)};
}

// Over the DHT: A joins "t" without subscribing and its router keeps asking for peers; B
// subscribes and so advertises. Neither knows the other, both know the DHT server S: A's
// polling search finds B through S and dials it.
TEST(TopicDiscovery, JoinedTopicFindsAndDialsTheSubscriberOverTheDht) {
  auto [s, a, b] = ServerAndTwo();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<DiscoverOpt> opts{WithDiscoveryOpts({disc::Limit(100), disc::TTL(60s)})};
  // The engines run on the hosts of the DHT nodes. They do not own them, so their destructors
  // leave these hosts running.
  Engine ea(std::make_shared<disc::RoutingDiscovery>(*a->dht), opts, a->host.get());
  Engine eb(std::make_shared<disc::RoutingDiscovery>(*b->dht), opts, b->host.get());
  auto sub = eb.ps->Subscribe("t");
  ASSERT_TRUE(sub);
  // The key comes from the prefixed name, since that is what pubSubDiscovery passes on; a key made
  // from plain "t" would never match.
  auto key = disc::NamespaceCid("floodsub:t").multihash;
  ASSERT_TRUE(Eventually([&] { return !s->dht->provider_store().Get(key, 10).empty(); }))
      << "B's advertisement reached the server under the namespace's content ID";
  // Checks the starting point: A has joined nothing yet and so has not searched, and no other path
  // may have connected the two.
  EXPECT_FALSE(a->host->Connected(b->id()));
  ea.router->enough = false;
  auto t = ea.ps->Join("t");
  ASSERT_TRUE(t);
  ASSERT_TRUE(Eventually([&] { return a->host->Connected(b->id()); }, 60s))
      << "A's search found and dialled B";
  // Being connected is not enough: the subscription travels over the new connection afterwards, so
  // it is waited for separately.
  ASSERT_TRUE(Eventually([&] {
    auto peers = ea.ps->ListPeers("t");
    return std::find(peers.begin(), peers.end(), b->id()) != peers.end();
  })) << "B's subscription reached A over the new connection";
  ea.ps.reset();
  eb.ps.reset();
}

// The live instance as the node runs it, over the DHT: the owner joins its own stream topic
// without subscribing and advertises nothing; a viewer subscribes, and so advertises it.
// Both know only the DHT server. The owner, which has no child yet, searches for its topic,
// finds the viewer and dials it.
TEST(TopicDiscovery, TheOwnerMeetsItsViewerOverTheDht) {
  using libp2p::kaddht::Mode;
  const std::string stream = "0x00000000000000000000000000000000000000c3";
  auto [s, owner, viewer] = ServerAndTwo();
  ASSERT_FALSE(HasFatalFailure());
  auto [ctx, cancel] = sync::WithCancel(sync::Context());
  // Builds both instances with the same options, so that they differ only in host, DHT and owned
  // topic.
  auto live = [&](libp2p::kaddht::testutil::Node& n, const std::string& owned) {
    return NewRevaDid(ctx, n.host.get(), owned,
                      {WithMessageSigning(false), WithStrictSignatureVerification(false),
                       WithDiscovery(std::make_shared<disc::RoutingDiscovery>(*n.dht),
                                     {WithDiscoveryOpts({disc::Limit(100), disc::TTL(60s)})})});
  };
  // The viewer owns a different topic, so the stream is to it an ordinary topic that it subscribes
  // to.
  auto ev = live(*viewer, "0x00000000000000000000000000000000000000d4");
  ASSERT_TRUE(ev) << ev.error().message();
  auto sub = (*ev)->Subscribe(stream);
  ASSERT_TRUE(sub);
  auto key = disc::NamespaceCid("floodsub:" + stream).multihash;
  // The owner is created only after this, so its very first search can already find the record on
  // the server.
  ASSERT_TRUE(Eventually([&] { return !s->dht->provider_store().Get(key, 10).empty(); }))
      << "step: the viewer's advertisement reached the server";
  auto eo = live(*owner, stream);
  ASSERT_TRUE(eo) << eo.error().message();
  auto own = (*eo)->Join(stream);
  ASSERT_TRUE(own);
  // Taken after Join, so the time printed covers the search and the dial but not the viewer's
  // advertising.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return owner->host->Connected(viewer->id()); }, 30s))
      << "step: the owner's search found and dialled its viewer";
  std::printf("the owner met its viewer %.1f s after joining its topic\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  // The subscription and the topic handle are released while their engines still exist.
  sub->reset();
  own->reset();
  cancel();
  eo->reset();
  ev->reset();
}

// The node's own stream topic, joined without a subscription on both instances as the
// Network joins it: the node owns it, so the mesh never searches for it and the live instance
// only once in a while until it has a child (its viewers advertise the topic, it does not),
// while another topic joined the same way is searched once a second.
TEST(TopicDiscovery, TheOwnStreamTopicIsSearchedRarelyAndOnlyForChildren) {
  const std::string own = "0x00000000000000000000000000000000000000a1";
  const std::string other = "0x00000000000000000000000000000000000000b2";
  auto service = std::make_shared<ScriptedService>();
  service->find_fails_ = true;  // each run ends at once; the next poll starts another
  auto host = testutil::StartHost();
  auto [ctx, cancel] = sync::WithCancel(sync::Context());
  // One list serves both instances: WithDiscovery makes a new discover object for each engine it
  // is applied to, while the scripted service is shared and records the searches of both.
  std::vector<Option> opts{WithMessageSigning(false), WithStrictSignatureVerification(false),
                           WithDiscovery(service, {})};
  auto live = NewRevaDid(ctx, host.get(), own, opts);
  ASSERT_TRUE(live) << live.error().message();
  // Added after the live instance was built, which got its owned topic as an argument; only the
  // mesh receives it as an option.
  opts.push_back(WithOwnedTopic(own));
  auto mesh = NewGossipSub(ctx, host.get(), opts);
  ASSERT_TRUE(mesh) << mesh.error().message();
  // Keeps the topic handles alive, and with them the joined topics, until the counting is done.
  std::vector<std::shared_ptr<Topic>> handles;
  for (auto* ps : {live->get(), mesh->get()}) {
    for (const auto& t : {own, other}) {
      auto h = ps->Join(t);
      ASSERT_TRUE(h) << h.error().message();
      handles.push_back(*h);
    }
  }
  // Reads found_ without locking, so the caller has to hold mu_: WaitUntil does so for its
  // condition, and the last check takes the lock itself.
  auto searched = [&](const std::string& topic) {
    size_t n = 0;
    for (const auto& c : service->found_) n += c.ns == "floodsub:" + topic;
    return n;
  };
  // Two instances at one search a second each reach six after about three polls, which gives the
  // own topic the same number of chances.
  EXPECT_TRUE(service->WaitUntil([&] { return searched(other) >= 6; }))
      << "the other topic is searched by both instances, poll after poll";
  {
    std::lock_guard lock(service->mu_);
    // Both instances feed this count, so exactly 1 leaves room for the live instance's single
    // search and none from the mesh.
    EXPECT_EQ(searched(own), 1u)
        << "the own topic: once by the live instance in the first seconds, never by the mesh";
  }
  // Drops the handles before the engines that they came from are destroyed.
  handles.clear();
  cancel();
  live->reset();
  mesh->reset();
  host->Stop();
}

}  // namespace
}  // namespace corvex::relay::network::pubsub
