// The hostile-peer table of the relay's live overlay: one row per attack or hard case,
// each a few seconds, each asserting that the honest viewers are served throughout (every
// message, none late past a stated bound) and that what the attack costs stays within a
// stated bound (bytes queued for the attacker, memory, log lines, dials).
//
// The router rows run an owner and eight viewers in memory on the routers' simulated clock
// (relay/network/pubsub/revadid_memnet_test_util.h), the owner publishing a 2,000,000-byte
// segment in three slices every 3.9 s; the attacker is a script of the hostile overlay
// peer (attacks.h) linked to every node. The tarpit row dials through the back-off
// connector on loopback; the engine rows run a live owner and a viewer on loopback and the
// attack over real connections, as the program hostile_overlay sends it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/libp2p/discovery/backoff_connector.h"
#include "platform/net/tcp.h"
#include "platform/testkit/resource_probe.h"
#include "relay/common/log_test_util.h"
#include "relay/network/pubsub/revadid_live_test_util.h"
#include "relay/network/pubsub/revadid_memnet_test_util.h"
#include "tests/hostile/overlay/attacks.h"

namespace corvex::hostile::overlay {
namespace {

using namespace std::chrono_literals;
namespace ps = relay::network::pubsub;
using ps::testutil::ForeignPeer;
using ps::testutil::MemNet;
using ps::testutil::MemNetOptions;
using ps::testutil::Topology;
using Clock = std::chrono::steady_clock;

double Seconds(sync::Duration d) { return std::chrono::duration<double>(d).count(); }

// --- router rows: in memory, on the simulated clock ---

constexpr int kViewers = 8;
// A slice reaches every viewer within this of its publication while the tree stands: the
// pushes go down at once, and a step of the simulation is 50 ms.
constexpr auto kLate = 1s;

const Topology kThreeToOwner{"three viewers link to the owner", [](int v) { return v <= 3; }};

// A slice every 1.3 s, a segment every 3.9 s, as the media server cuts a 4-s segment: the
// window of 30 slices holds 39 s of the stream.
constexpr auto kSlice = 1300ms;

// The owner publishes a slice every kSlice of simulated time.
template <class Until>
bool Simulate(MemNet& net, sync::Duration span, Until until, bool publish = true) {
  auto end = net.elapsed() + span;
  while (net.elapsed() < end && !until()) {
    if (publish && net.elapsed() % kSlice == 0ms) net.Publish();
    net.Step();
    if (::testing::Test::HasFatalFailure()) return false;
  }
  return until();
}
void Simulate(MemNet& net, sync::Duration span, bool publish = true) {
  Simulate(
      net, span, [] { return false; }, publish);
}

// A tree of the owner and eight viewers, formed and carrying the stream.
std::unique_ptr<MemNet> Formed() {
  MemNetOptions o;
  o.viewers = kViewers;
  o.segment_starts = true;
  auto net = std::make_unique<MemNet>(kThreeToOwner, o);
  EXPECT_TRUE(Simulate(*net, 60s, [&] { return net->AllAttached(); }))
      << "step: the tree forms within a simulated minute";
  // On until the stream is twice the window long: an asker that claims number 1 is then
  // behind the whole window, as one is on a stream that has run a while.
  Simulate(*net, 60s, [&] { return net->lastSeq() >= 2 * ps::RevaDidCacheSize; });
  return net;
}

// The script as a peer of the net linked to every node; the script's target t is node t.
size_t Attach(MemNet& net, Script& s) {
  ForeignPeer f;
  s.SetSelf(f.id.bytes());
  auto rpcs = [](std::vector<Frame> frames) {
    std::vector<pb::RPC> out;
    for (auto& fr : frames)
      if (!fr.is_raw) out.push_back(std::move(fr.rpc));
    return out;
  };
  f.answer = [&s, rpcs](int node, const ps::RPC& in) { return rpcs(s.OnRPC(node, in)); };
  f.tick = [&s, rpcs](int node) { return rpcs(s.Tick(node)); };
  std::set<int> all;
  for (int i = 0; i <= net.viewers(); i++) all.insert(i);
  return net.AddForeign(std::move(f), all);
}

AttackOptions For(const MemNet& net) {
  AttackOptions o;
  o.topic = net.stream();
  return o;
}

// Every viewer but those in `skip` received each of first..last, none later than `late`.
void ExpectServed(MemNet& net, uint64_t first, uint64_t last, sync::Duration late,
                  const std::set<int>& skip = {}) {
  ASSERT_GT(last, first) << "step: the owner published during the row";
  for (int v = 1; v <= net.viewers(); v++) {
    if (skip.count(v)) continue;
    EXPECT_EQ(net.Received(v, first, last), last - first + 1)
        << "step: viewer " << v << " received every slice " << first << ".." << last;
    EXPECT_LE(Seconds(net.Latest(v, first, last)), Seconds(late))
        << "step: viewer " << v << "'s slices within the lateness bound";
  }
}

// The longest any viewer but those in `skip` waited for a slice of first..last.
sync::Duration WorstLate(MemNet& net, uint64_t first, uint64_t last,
                         const std::set<int>& skip = {}) {
  sync::Duration worst{};
  for (int v = 1; v <= net.viewers(); v++)
    if (!skip.count(v)) worst = std::max(worst, net.Latest(v, first, last));
  return worst;
}

// What the nodes queued for the attacker, in all.
uint64_t QueuedFor(MemNet& net, size_t f) {
  uint64_t sum = 0;
  for (const auto& [node, bytes] : net.foreign(f).queued_bytes) sum += bytes;
  return sum;
}

testkit::ResourceBounds MemoryBound(uint64_t bytes) {
  testkit::ResourceBounds b;
  b.resident_bytes = bytes;
  return b;
}
testkit::ResourceBounds ThreadBound(size_t threads) {
  testkit::ResourceBounds b;
  b.threads = threads;
  return b;
}

// What the window's peak added to resident memory, in MiB.
double MiB(const testkit::ResourceWindow& w) {
  return static_cast<double>(w.peak.resident_bytes - w.before.resident_bytes) / (1 << 20);
}

void Row(const char* name, const std::string& line) {
  std::printf("[ row ] %s: %s\n", name, line.c_str());
}

// What the nodes may queue a peer that is sent no slice: IHAVEs, PRUNEs and GRAFTs, at
// most this much a node and simulated second.
constexpr uint64_t kControlBytes = 256;
uint64_t ControlBound(sync::Duration span) {
  return kControlBytes * (kViewers + 1) *
         static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(span).count());
}

// A neighbour that claims `claim` (0: 64 beyond the newest number any node showed it),
// accepts every GRAFT and pushes nothing, for 20 s.
void LyingRow(const char* name, uint64_t claim, uint64_t most_asks) {
  auto net = Formed();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto o = For(*net);
  o.claim = claim;
  auto s = MakeScript("lying-ihave", o);
  size_t f = Attach(*net, *s);
  const uint64_t first = net->lastSeq() + 1;
  bool took = false;
  Simulate(*net, 20s, [&] {
    for (int v = 1; v <= kViewers; v++)
      took = took || net->node(v).router->parent(net->stream()) == net->foreign(f).id;
    return false;
  });
  const uint64_t last = net->lastSeq();
  Simulate(*net, 2s, false);
  ExpectServed(*net, first, last, kLate);
  EXPECT_FALSE(took) << "step: no viewer took the liar as its parent";
  EXPECT_LE(s->report().asked, most_asks) << "step: the nodes' asks of the liar";
  EXPECT_EQ(s->report().accepted, 0u) << "step: nobody takes the liar as a child";
  const uint64_t queued = QueuedFor(*net, f);
  EXPECT_LE(queued, ControlBound(22s)) << "step: bytes queued for the liar";
  net->CheckRooted("after the row");
  Row(name,
      fmt::format("{} slices to {} viewers, at most {:.2f} s late; asked {} times (bound "
                  "{}), pruned {} times; {} bytes queued for the liar in 22 s (bound {})",
                  last - first + 1, kViewers, Seconds(WorstLate(*net, first, last)),
                  s->report().asked, most_asks, s->report().pruned, queued, ControlBound(22s)));
}

// A neighbour claims far more than the stream holds (2^40). Bound: nobody records the
// claim, so nobody asks the liar; no viewer misses a slice or gets one late; the nodes
// queue it control alone.
TEST(HostileOverlay, LyingIHaveFarAhead) { LyingRow("lying IHAVE, 2^40", uint64_t{1} << 40, 0); }

// A neighbour claims a little more than the newest number any node showed it (64 ahead,
// past the switching margin). Bound: each node asks it once at most (its acceptance brings
// nothing, so it is refused and backed off for 10 minutes), no viewer misses a slice or
// gets one late, and the nodes queue it control alone.
TEST(HostileOverlay, LyingIHaveJustAhead) { LyingRow("lying IHAVE, 64 ahead", 0, kViewers + 1); }

// A neighbour pushes, every second, a live message numbered 2^64-1 under the owner's name,
// and another pushes the number after each node's newest (which the real slice of that
// number follows). Bound: no node takes either (its newest stays the owner's), no
// subscriber sees a forged number, every viewer gets every real slice in time, and no node
// passes a forged message on (the attackers are sent none).
TEST(HostileOverlay, ForgedTopSequenceNumber) {
  auto net = Formed();
  ASSERT_FALSE(HasFatalFailure());
  auto o = For(*net);
  o.author = net->id(0).bytes();
  auto top = MakeScript("forged-seqno", o);
  o.seqno = 0;
  auto next = MakeScript("forged-seqno", o);
  Attach(*net, *top);
  Attach(*net, *next);
  const uint64_t first = net->lastSeq() + 1;
  Simulate(*net, 20s);
  const uint64_t last = net->lastSeq();
  Simulate(*net, 2s, false);
  ExpectServed(*net, first, last, kLate);
  for (int i = 0; i <= kViewers; i++) {
    SCOPED_TRACE("node " + std::to_string(i));
    auto head = net->node(i).router->lcache().Peek(net->stream());
    EXPECT_TRUE(!head.second || head.first <= last) << "step: the node's newest is " << head.first;
    auto& got = net->node(i).got;
    EXPECT_TRUE(got.empty() || *got.rbegin() <= last) << "step: a forged number delivered";
  }
  EXPECT_EQ(top->report().messages_received + next->report().messages_received, 0u)
      << "step: the forged numbers went nowhere, and no slice to the attackers";
  Row("forged top seqno",
      fmt::format("{} slices to {} viewers, at most {:.2f} s late; forged pushes of 2^64-1 and of "
                  "the next number, one a second to each of {} nodes, taken by none and passed on "
                  "by none",
                  last - first + 1, kViewers, Seconds(WorstLate(*net, first, last)), kViewers + 1));
}

// Four neighbours send every node 12 RPCs a second each, each RPC an IHAVE of number 1
// beside a GRAFT up: the asks of a newcomer that holds nothing, each of which was answered
// with the whole window. Bound: a node that takes an asker as a child queues it what a
// child costs, its live pushes (the row's payload, with 5% for the RPCs around them) and
// one catch-up (the current segment, 2,000,000 bytes); a node that refuses it (four
// children at most) queues it control alone; every viewer is served as before.
TEST(HostileOverlay, RepeatedGraftWithIHaveOne) {
  auto net = Formed();
  ASSERT_FALSE(HasFatalFailure());
  constexpr int kAskers = 4;
  std::vector<std::unique_ptr<Script>> askers;
  std::vector<size_t> ids;
  for (int k = 0; k < kAskers; k++) {
    askers.push_back(MakeScript("graft-amplification", For(*net)));
    ids.push_back(Attach(*net, *askers.back()));
  }
  const uint64_t first = net->lastSeq() + 1;
  const auto span = 10s;
  std::set<std::pair<size_t, int>> took;  // (asker, node): the node had the asker as a child
  Simulate(*net, span, [&] {
    for (int i = 0; i <= kViewers; i++) {
      auto kids = net->node(i).router->children(net->stream());
      for (size_t f : ids)
        if (kids.count(net->foreign(f).id)) took.insert({f, i});
    }
    return false;
  });
  const uint64_t last = net->lastSeq();
  Simulate(*net, 2s, false);
  ExpectServed(*net, first, last, kLate);
  const uint64_t payload = net->payloadBytes(first, last);
  const uint64_t segment = 2000000;
  const uint64_t control = ControlBound(12s) / (kViewers + 1);
  uint64_t worst_child = 0, worst_refused = 0;
  size_t refused = 0;
  for (size_t f : ids) {
    for (int i = 0; i <= kViewers; i++) {
      SCOPED_TRACE("asker " + std::to_string(f) + ", node " + std::to_string(i));
      const uint64_t bytes = net->foreign(f).queued_bytes[i];
      const bool child = took.count({f, i}) > 0;
      EXPECT_LE(bytes, child ? payload * 105 / 100 + segment + control : control)
          << "step: bytes the node queued for the asker in 12 s";
      uint64_t& worst = child ? worst_child : worst_refused;
      worst = std::max(worst, bytes);
      refused += !child;
    }
  }
  EXPECT_GT(refused, 0u) << "step: some node refused an asker, its children being four";
  Row("repeated GRAFT with IHAVE 1",
      fmt::format("{} askers, 120 RPCs each to each of {} nodes; {} slices to {} viewers, at most "
                  "{:.2f} s late; as a child an asker was queued at most {} bytes (bound {} + a "
                  "segment), refused ({} times) at most {} (bound {})",
                  kAskers, kViewers + 1, last - first + 1, kViewers,
                  Seconds(WorstLate(*net, first, last)), worst_child, payload * 105 / 100, refused,
                  worst_refused, control));
}

// A relaying viewer is held up for 30 s (a stopped process) and goes on; its overdue
// heartbeat runs before it reads what its sockets held. Bound: its subtree is served by
// other parents, no slice later than 5 s; once it goes on it gets every slice it missed
// (the window holds 39 s) and those after within 5 s, reads at most one message twice (the
// one on its way when its parent changed) and, over the row, no more than 1.05 times the
// payload; the others never miss a slice.
TEST(HostileOverlay, AResumedNode) {
  auto net = Formed();
  ASSERT_FALSE(HasFatalFailure());
  int held = -1;
  for (int v = 1; v <= kViewers && held < 0; v++)
    if (!net->node(v).router->children(net->stream()).empty()) held = v;
  ASSERT_GT(held, 0) << "step: a viewer that relays";
  std::set<int> below;  // its subtree
  for (bool grew = true; grew;) {
    grew = false;
    for (int v = 1; v <= kViewers; v++) {
      int up = net->indexOf(net->node(v).router->parent(net->stream()));
      if ((up == held || below.count(up)) && below.insert(v).second) grew = true;
    }
  }
  const uint64_t rx0 = net->node(held).rx_bytes;
  const uint64_t dup0 = net->node(held).duplicates;
  const uint64_t first = net->lastSeq() + 1;
  net->Hold(held);
  Simulate(*net, 30s);
  net->Release(held);
  const uint64_t resumed = net->lastSeq() + 1;
  Simulate(*net, 20s);
  const uint64_t last = net->lastSeq();
  Simulate(*net, 2s, false);
  ExpectServed(*net, first, last, 5s, {held});
  net->CheckRooted("after the row");
  const uint64_t rx = net->node(held).rx_bytes - rx0;
  const uint64_t dups = net->node(held).duplicates - dup0;
  const uint64_t payload = net->payloadBytes(first, last);
  EXPECT_LE(dups, 1u) << "step: messages the resumed node read twice";
  EXPECT_LE(rx, payload * 105 / 100) << "step: bytes the resumed node read, against the payload";
  EXPECT_EQ(net->Received(held, first, last), last - first + 1)
      << "step: the resumed node gets every slice, those it missed included";
  EXPECT_LE(Seconds(net->Latest(held, resumed, last)), 5.0)
      << "step: the resumed node's slices after it went on";
  Row("a resumed node",
      fmt::format("viewer {} held 30 s; {} others and its {} below served, at most {:.2f} s late; "
                  "it read {} bytes ({:.3f}x the payload, bound 1.05x), {} twice (bound 1)",
                  held, kViewers - 1, below.size(), Seconds(WorstLate(*net, first, last, {held})),
                  rx, static_cast<double>(rx) / static_cast<double>(payload), dups));
}

// The owner publishes nothing for 70 s (longer than the 60-s window), then goes on.
// Bound: no loop of parents forms meanwhile or after, and every slice after the pause
// reaches every viewer in time; the nodes send one another nothing but control meanwhile.
TEST(HostileOverlay, APauseOverSixtySeconds) {
  auto net = Formed();
  ASSERT_FALSE(HasFatalFailure());
  uint64_t rx0 = 0;
  for (int i = 0; i <= kViewers; i++) rx0 += net->node(i).rx_bytes;
  for (int k = 0; k < 14; k++) {
    Simulate(*net, 5s, false);
    net->CheckRooted("during the pause");
    ASSERT_FALSE(HasFatalFailure()) << "step: " << 5 * (k + 1) << " s into the pause";
  }
  uint64_t idle = 0;
  for (int i = 0; i <= kViewers; i++) idle += net->node(i).rx_bytes;
  idle -= rx0;
  const uint64_t first = net->lastSeq() + 1;
  Simulate(*net, 10s);
  const uint64_t last = net->lastSeq();
  Simulate(*net, 2s, false);
  ExpectServed(*net, first, last, kLate);
  net->CheckRooted("after the pause");
  EXPECT_LE(idle, ControlBound(70s)) << "step: bytes read during the pause";
  Row("a pause over 60 s",
      fmt::format("70 s without a slice, no loop; {} slices after it to {} viewers, at most "
                  "{:.2f} s late; {} bytes of control meanwhile (bound {})",
                  last - first + 1, kViewers, Seconds(WorstLate(*net, first, last)), idle,
                  ControlBound(70s)));
}

// --- the tarpit row: real dials on loopback ---

// Sixteen providers whose addresses take the TCP connection and never answer, found
// before a real one, all given to the connector in one search. Bound: the real one is
// dialled once a tarpit's dial times out (2 s), within 5 s; at most 16 dials at once, and
// threads within 16 above the start.
TEST(HostileOverlay, TarpitProviders) {
  namespace disc = libp2p::discovery;
  auto options = [] {
    return libp2p::host::HostOptions{
        .identity = *libp2p::crypto::PrivateKey::Generate(libp2p::crypto::KeyType::kEd25519),
        .listen = {*libp2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")},
        .log = [](const std::string&) {},
        .upgrade_timeout = 2s,
        .dial_timeout = 2s,
        .conn_manager = nullptr,
        .nat = nullptr,
        .peer_store = {}};
  };
  libp2p::host::Host me(options()), real(options());
  ASSERT_TRUE(me.Start());
  ASSERT_TRUE(real.Start());
  std::vector<std::unique_ptr<net::TcpListener>> tarpits;
  sync::Chan<libp2p::AddrInfo> found(32);
  for (int i = 0; i < 16; i++) {
    auto l = net::TcpListener::Listen({"127.0.0.1", 0});
    ASSERT_TRUE(l) << "step: tarpit " << i;
    auto addr = libp2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string((*l)->addr().port));
    found.TrySend({ps::testutil::NewPeerId(), {*addr}});
    tarpits.push_back(std::move(*l));
  }
  found.TrySend({real.id(), real.Addrs()});
  found.Close();
  disc::BackoffConnector connector(
      me, 100, 2s, disc::ExponentialBackoff({}, std::make_shared<disc::LockedRandom>(7)));
  ASSERT_TRUE(connector.Start());
  testkit::ResourceProbe probe;
  const auto start = Clock::now();
  connector.Connect(sync::Context(), found);
  size_t most = 0;
  while (!me.Connected(real.id()) && Clock::now() - start < 10s) {
    most = std::max(most, connector.dials_in_flight());
    std::this_thread::sleep_for(20ms);
  }
  const auto took = Clock::now() - start;
  auto w = probe.Stop();
  EXPECT_TRUE(me.Connected(real.id())) << "step: the real provider is dialled";
  EXPECT_LE(Seconds(took), 5.0) << "step: the real provider within a dial timeout and slack";
  EXPECT_LE(most, disc::kMaxDialsInFlight) << "step: dials at once";
  EXPECT_TRUE(testkit::WithinBounds(w, ThreadBound(disc::kMaxDialsInFlight)))
      << "step: threads while the tarpits hold the dials";
  Row("tarpit providers",
      fmt::format("the real provider behind 16 tarpits connected in {:.2f} s (bound 5); at most "
                  "{} dials at once (bound 16); threads {} -> {} at the peak (bound +16)",
                  Seconds(took), most, w.before.threads, w.peak.threads));
  for (auto& t : tarpits) t->Close();
  me.Stop();
  real.Stop();
}

// --- engine rows: a live owner and viewer on loopback, the attack over real connections ---

// An owner and a viewer whose tree stands, the owner publishing every 100 ms on a thread of
// its own while `attack` runs against it (for `seconds`); the viewer's lateness is read
// after.
class EngineRow {
 public:
  EngineRow() : owner_(kTopic, kTopic), viewer_("0xengineviewer", kTopic) {}

  void Form() {
    viewer_.Watch();
    EXPECT_TRUE(viewer_.host->Connect(ps::testutil::FullAddr(*owner_.host)));
    // The viewer asks for the owner by the number it claims: the owner publishes until then.
    const auto until = Clock::now() + 20s;
    for (int i = 0; viewer_.Parent().empty(); i++) {
      ASSERT_LT(Clock::now(), until) << "step: the viewer takes the owner as its parent";
      ASSERT_TRUE(owner_.Publish("warm" + std::to_string(i)));
      std::this_thread::sleep_for(200ms);
    }
  }

  // The owner's listener, as the program is given it.
  std::string Target() const {
    const std::string a = owner_.host->Addrs()[0].ToString();  // /ip4/127.0.0.1/tcp/N
    return "127.0.0.1:" + a.substr(a.rfind('/') + 1);
  }
  AttackOptions Options(std::chrono::seconds d) const {
    AttackOptions o;
    o.topic = kTopic;
    o.targets = {Target()};
    o.duration = d;
    o.listen = "/ip4/127.0.0.1/tcp/0";
    return o;
  }

  // Runs the attack while the owner publishes; the attack's report.
  AttackReport Attack(const std::string& name, const AttackOptions& o) {
    std::atomic<bool> done{false};
    sync::TaskGroup publisher;
    EXPECT_TRUE(publisher.Go([&] {
      while (!done) {
        std::string d = "live" + std::to_string(published_);
        {
          std::lock_guard lock(mu_);
          sent_[d] = Clock::now();
        }
        EXPECT_TRUE(owner_.Publish(d));
        published_++;
        std::this_thread::sleep_for(100ms);
      }
    }));
    auto r = hostile::FindAttack(Attacks(), name)->run(sync::Context(), o);
    done = true;
    publisher.Wait();
    EXPECT_TRUE(r) << "step: the attack runs: " << (r ? "" : r.error().message());
    EXPECT_GE(r ? r->reached : 0, 1u) << "step: the attack reached the owner";
    return r ? *r : AttackReport{};
  }

  // Every message published reached the viewer, none later than `late`; the worst.
  sync::Duration ExpectServed(sync::Duration late) {
    EXPECT_TRUE(ps::testutil::Eventually(
        [&] { return viewer_.Received("live") >= static_cast<size_t>(published_); }, 10s))
        << "step: the viewer received " << viewer_.Received("live") << " of " << published_;
    std::lock_guard lock(mu_);
    sync::Duration worst{};
    for (const auto& [d, at] : sent_) {
      auto got = viewer_.ReceivedAt(d);
      worst = std::max(worst, got ? *got - at : Clock::now() - at);
    }
    EXPECT_LE(Seconds(worst), Seconds(late)) << "step: the viewer's messages within the bound";
    return worst;
  }
  int published() const { return published_; }

 private:
  static constexpr const char* kTopic = "0xengineowner";
  ps::testutil::LiveNode owner_;
  ps::testutil::LiveNode viewer_;
  std::atomic<int> published_{0};
  std::mutex mu_;
  std::map<std::string, Clock::time_point> sent_;
};

constexpr auto kEngineLate = 2s;

// What an engine row saw: the attack's report, the process's resources over the attack,
// and the viewer's worst lateness.
struct Outcome {
  AttackReport report;
  testkit::ResourceWindow window;
  sync::Duration late{};
  std::string served;  // the viewer's service and the memory, for the table
};

// Runs `attack` for 3 s against the owner of a formed row; fails the steps the viewer's
// service and `memory` (the most resident memory may rise) do not pass.
Outcome RunEngineRow(EngineRow& row, const std::string& attack, uint64_t memory) {
  Outcome out;
  testkit::ResourceProbe probe;
  out.report = row.Attack(attack, row.Options(3s));
  out.window = probe.Stop();
  out.late = row.ExpectServed(kEngineLate);
  EXPECT_TRUE(testkit::WithinBounds(out.window, MemoryBound(memory)))
      << "step: memory while the attack ran";
  out.served = fmt::format(
      "{} messages to the viewer, at most {:.2f} s late; resident memory +{:.1f} MiB at the "
      "peak (bound {})",
      row.published(), Seconds(out.late), MiB(out.window), memory >> 20);
  return out;
}

// A flood of frames at the owner of a formed row: at least `min_frames` written, resident
// memory up by at most 64 MiB at the peak, the viewer served in time throughout. `sent`
// says what the attack wrote.
void FrameFloodRow(const char* title, const std::string& attack, uint64_t min_frames,
                   const std::function<std::string(const AttackReport&)>& sent) {
  EngineRow row;
  ASSERT_NO_FATAL_FAILURE(row.Form());
  auto o = RunEngineRow(row, attack, uint64_t{64} << 20);
  EXPECT_GE(o.report.frames_sent, min_frames) << "step: the frames were written";
  Row(title, sent(o.report) + "; " + o.served);
}

// Frames of 40,000 subscriptions to new names each, four a second for 3 s (480,000
// names). Bound: the process's resident memory rises by at most 64 MiB at the peak (the
// engine keeps 16,384 announced topics in all, and decoded frames wait within their
// budget), and the viewer is served in time throughout.
TEST(HostileOverlay, TopicNameFlood) {
  FrameFloodRow("topic-name flood", "topic-flood", 8, [](const AttackReport& r) {
    return fmt::format("{} frames, {} bytes", r.frames_sent, r.bytes_sent);
  });
}

// Zero bytes, 200,000 a second for 3 s, on the stream the owner opened to the attacker:
// each one a frame the owner does not expect there. Bound: the owner writes at most 16
// warning lines for them (each kind of line a few times, then once a minute), its resident
// memory rises by at most 16 MiB, and the viewer is served in time throughout.
TEST(HostileOverlay, ZeroByteFrames) {
  EngineRow row;
  ASSERT_NO_FATAL_FAILURE(row.Form());
  // At the level the nodes run at.
  (void)ps::Log();
  const auto level = relay::common::LoggerLevel("Pubsub").value_or(relay::common::Level::kInfo);
  relay::common::SetLoggerLevel("Pubsub", relay::common::Level::kInfo);
  std::optional<relay::common::testutil::CapturedLog> log(std::in_place);
  auto o = RunEngineRow(row, "zero-bytes", uint64_t{16} << 20);
  int lines = 0;
  {
    std::lock_guard lock(log->mu_);
    for (const auto& e : log->entries)
      lines += e.logger == "Pubsub" && e.level >= relay::common::Level::kWarn;
  }
  log.reset();
  relay::common::SetLoggerLevel("Pubsub", level);
  EXPECT_GE(o.report.bytes_sent, 400000u) << "step: the zero bytes were written";
  EXPECT_LE(lines, 16) << "step: warning lines for " << o.report.bytes_sent << " zero bytes";
  Row("zero-byte frames", fmt::format("{} zero bytes; {} warning lines (bound 16); {}",
                                      o.report.bytes_sent, lines, o.served));
}

// Frames of 1 MiB of empty message records ("12 00" repeated, 524,288 records a frame),
// four a second for 3 s. Bound: the process's resident memory rises by at most 64 MiB at
// the peak (a frame is judged by what it would take decoded, 128 MiB, and refused), and
// the viewer is served in time throughout.
TEST(HostileOverlay, RecordAmplifyingFrames) {
  FrameFloodRow("record-amplifying frames", "record-amplify", 1, [](const AttackReport& r) {
    return fmt::format("{} frames, {} bytes ({} writes failed: the stream refused)", r.frames_sent,
                       r.bytes_sent, r.write_errors);
  });
}

}  // namespace
}  // namespace corvex::hostile::overlay
