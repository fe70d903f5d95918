// The whole overlay: four node processes on 127.0.0.1, each this test binary run again
// with only OverlayNodeChild selected, driven by commands on its standard input.
//
//   A  the first node, a DHT server, bootstrapping to a peer nobody answers
//   B  bootstraps through A; the owner of its stream topic; an RSA identity, as the node has
//   C  bootstraps through A; has a directory client whose server (a fake one, in this
//      process) lists A, B, C itself and D
//   D  bootstraps to a peer nobody answers: only the directory leads to it
//
// Steps: B and C reach A; C connects D because the directory lists it; a chat topic is
// delivered to A, B and C; B's LivePublish reaches A and C through RevaDidscribe; on stop
// each of them counts its threads and open files and finds them as they were before its
// Network (and directory client) were made. Before that A leaves as the program does (its
// root context cancelled, its Network not yet stopped), and B and C forget it without taking
// its streams' ends for lost writers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <semaphore>
#include <sstream>

#include "platform/sync/task_group.h"
#include "platform/sync/timer_service.h"
#include "platform/testkit/child_process.h"
#include "relay/dozize/client/dozize_test_util.h"
#include "relay/network/log.h"
#include "relay/network/network.h"
#include "relay/network/network_test_util.h"
#include "relay/network/pubsub/pubsub_test_util.h"

namespace corvex::relay::network {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNodeVar = "CORVEX_OVERLAY_NODE";            // the stream ID
constexpr const char* kOverlayBootstrapVar = "CORVEX_OVERLAY_BOOTSTRAP";  // the bootstrap list
constexpr const char* kServerVar = "CORVEX_OVERLAY_DHT_SERVER";    // "1": DHT server mode
constexpr const char* kRsaVar = "CORVEX_OVERLAY_RSA";              // "1": an RSA identity
constexpr const char* kDirectoryVar = "CORVEX_OVERLAY_DIRECTORY";  // the directory server

// --- the node (child side) ---

std::mutex out_mu;
void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::cout << line << std::endl;
}

std::string PortOf(const Network& n) {
  auto text = n.Addr().at(0).ToString();
  return text.substr(text.rfind('/') + 1);
}

// Replaces the process's directory client by an idle one, so the node's own can go.
void ReleaseDozize() {
  static config::Reader* off = [] {
    auto* c = new config::Reader;
    common::InitDefaultConfig(*c);
    c->Set("remote_dozize", false);
    return c;
  }();
  dozize::client::Options o;
  o.config = off;
  dozize::client::NewDozize("", "", nullptr, o);
}

NetworkOptions Options(const config::Reader& cfg) {
  NetworkOptions o;
  o.config = &cfg;
  o.nat = testutil::NoGateway();
  return o;
}

TEST(OverlayNodeChild, Serve) {
  const char* stream = std::getenv(kNodeVar);
  if (!stream) GTEST_SKIP() << "run by Overlay's test";
  common::SetConsoleWriter([](std::string_view line) {
    std::lock_guard lock(out_mu);
    std::cout << line << std::flush;
  });
  (void)Log();
  common::SetLoggerLevel("Network", common::Level::kInfo);
  common::SetLoggerLevel("Pubsub", common::Level::kWarn);
  testutil::EnsureIdentity(std::getenv(kRsaVar) ? libp2p::crypto::KeyType::kRsa
                                                : libp2p::crypto::KeyType::kEd25519);
  {
    // A first Network made and ended, so that what the process makes once for good (the
    // timer thread and the like) exists before the counts are taken.
    config::Reader warm;
    testutil::Configure(warm, testutil::DeadBootstrap());
    auto n = NewNetwork(sync::Context(), "0xwarm", Options(warm));
    n->Start();
    n->Stop();
  }
  // The one timer thread of the process starts on first use and stays.
  sync::TimerService::Get().Schedule(sync::Clock::now(), [] {});
  testutil::StartSanitizerSymbolizer();
  {
    // So does the joiner of threads whose owner is let go on the thread itself; the thread
    // handed to it here is waited for, so that it is not counted.
    std::jthread self;
    std::binary_semaphore go(0), handed(0);
    pid_t tid = 0;
    self = std::jthread([&] {
      go.acquire();
      tid = gettid();
      sync::JoinLater(std::move(self));
      handed.release();
    });
    go.release();
    handed.acquire();
    auto gone = "/proc/self/task/" + std::to_string(tid);
    pubsub::testutil::Eventually([&] { return !std::filesystem::exists(gone); });
  }
  auto before = testutil::CountResources();
  const std::string files_before = testutil::OpenFiles();

  config::Reader cfg;
  testutil::Configure(cfg, std::getenv(kOverlayBootstrapVar), std::getenv(kServerVar) != nullptr);
  // The node's root context: "leave" cancels it, as the program's interrupt does, and
  // "stop" then stops the Network, as the program's shutdown task does a moment later.
  auto [root, cancel_root] = sync::WithCancel(sync::Context());
  auto net = NewNetwork(root, stream, Options(cfg));
  net->Start();
  event::EventBus bus;
  std::shared_ptr<dozize::client::Dozize> client;
  if (const char* dir = std::getenv(kDirectoryVar)) {
    cfg.Set("remote_dozize", true);
    cfg.Set("remote_dozize_server", dir);
    cfg.Set("remote_dozize_report_interval_secs", 3600);
    dozize::client::Options o;
    o.config = &cfg;
    o.bus = &bus;
    client = dozize::client::NewDozize(net->ID().ToString(), stream, net, o);
  }
  Say("ready " + net->ID().ToString() + " " + PortOf(*net));

  auto [readers_ctx, stop_readers] = sync::WithCancel(sync::Context());
  std::vector<std::shared_ptr<pubsub::Subscription>> subs;
  sync::TaskGroup readers;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, kind, topic, data;
    in >> cmd >> kind >> topic >> data;
    bool chat = kind == "chat";
    if (cmd == "sub") {
      auto s = chat ? net->Subscribe(topic) : net->RevaDidscribe(topic);
      if (!s) {
        Say("error " + s.error().message());
        continue;
      }
      subs.push_back(*s);
      EXPECT_TRUE(readers.Go([s = *s, kind, topic, ctx = readers_ctx] {
        while (auto m = s->Next(ctx))
          Say("got " + kind + " " + topic + " " + pubsub::testutil::DataOf(**m));
      }));
      Say("subscribed");
    } else if (cmd == "pub") {
      std::vector<uint8_t> bytes(data.begin(), data.end());
      chat ? net->Publish(topic, bytes) : net->LivePublish(topic, bytes);
    } else if (cmd == "peers") {
      auto* engine = chat ? net->mesh() : net->live();
      Say("peers " + std::to_string(engine->ListPeers(topic).size()));
    } else if (cmd == "connected") {
      auto id = PeerId::Parse(kind);
      Say(std::string("connected ") + (id && net->host()->Connected(*id) ? "yes" : "no"));
    } else if (cmd == "query") {
      if (client) client->DiscoverChannels("overlay");
      Say("queried");
    } else if (cmd == "leave") {
      cancel_root();
      Say("leaving");
    } else if (cmd == "stop") {
      break;
    }
  }
  for (auto& s : subs) s->Cancel();
  subs.clear();
  stop_readers();
  readers.Wait();
  net->Stop();
  ReleaseDozize();
  client.reset();
  net.reset();
  // Threads handed to the joiner may take a moment to be joined.
  auto after = testutil::CountResources();
  pubsub::testutil::Eventually([&] { return (after = testutil::CountResources()) == before; });
  if (!(after == before)) Say("files before: " + files_before + "after: " + testutil::OpenFiles());
  Say("counts " + std::to_string(before.threads) + " " + std::to_string(after.threads) + " " +
      std::to_string(before.files) + " " + std::to_string(after.files));
}

// --- the test (parent side) ---

class Node {
 public:
  Node(const char* name, std::vector<std::string> env) : name_(name) {
    child_ = std::make_unique<testkit::ChildProcess>(testkit::ChildProcess::Options{
        .argv = {"/proc/self/exe", "--gtest_filter=OverlayNodeChild.*"}, .env = std::move(env)});
    EXPECT_TRUE(child_->started()) << name_;
    auto ready = Next([](const std::string& l) { return l.rfind("ready ", 0) == 0; }, 60s);
    std::istringstream in(ready.value_or(""));
    std::string word;
    in >> word >> id >> port;
    EXPECT_FALSE(id.empty()) << name_ << ": no ready line";
  }

  // The next line that satisfies `want`, reading for at most `limit`.
  std::optional<std::string> Next(const std::function<bool(const std::string&)>& want,
                                  std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto line = child_->ReadLine(1s);
      if (!line) continue;
      seen_.push_back(*line);
      if (want(*line)) return line;
    }
    return std::nullopt;
  }
  std::optional<std::string> Reply(const std::string& prefix) {
    return Next([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, 60s);
  }
  // The last line read so far that begins with `prefix`.
  std::string Last(const std::string& prefix) const {
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
      if (it->rfind(prefix, 0) == 0) return *it;
    }
    return "";
  }
  // Whether a line read so far holds `part` (log lines included).
  bool Saw(const std::string& part) const {
    for (const auto& l : seen_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Whether a line read so far, or one read within `limit`, holds `part`.
  bool Shows(const std::string& part, std::chrono::seconds limit = 30s) {
    return Saw(part) ||
           Next([&](const std::string& l) { return l.find(part) != std::string::npos; }, limit);
  }
  void Send(const std::string& cmd) { EXPECT_TRUE(child_->WriteLine(cmd)) << name_ << ": " << cmd; }
  bool Connected(const std::string& peer) {
    Send("connected " + peer);
    return Reply("connected ").value_or("") == "connected yes";
  }
  size_t Peers(const std::string& kind, const std::string& topic) {
    Send("peers " + kind + " " + topic);
    auto r = Reply("peers ");
    return r ? std::stoul(r->substr(6)) : 0;
  }
  std::string Addr() const { return "/ip4/127.0.0.1/tcp/" + port; }
  std::string P2pAddr() const { return Addr() + "/p2p/" + id; }
  testkit::ChildProcess& child() { return *child_; }

  std::string id, port;

 private:
  std::string name_;
  std::unique_ptr<testkit::ChildProcess> child_;
  std::vector<std::string> seen_;
};

std::vector<std::string> Env(const std::string& stream, const std::string& bootstrap,
                             std::vector<std::string> extra = {}) {
  extra.push_back(std::string(kNodeVar) + "=" + stream);
  extra.push_back(std::string(kOverlayBootstrapVar) + "=" + bootstrap);
  return extra;
}

// Until every receiver has seen a message of `sender` (published anew every 2 s, each time
// with the next number), for at most 60 s.
bool DeliveredToAll(Node& sender, const std::string& kind, const std::string& topic,
                    std::vector<Node*> receivers, const std::string& tag) {
  std::vector<bool> got(receivers.size());
  auto until = std::chrono::steady_clock::now() + 60s;
  for (int n = 0; std::chrono::steady_clock::now() < until; n++) {
    sender.Send("pub " + kind + " " + topic + " " + tag + "-" + std::to_string(n));
    for (size_t i = 0; i < receivers.size(); i++) {
      if (got[i]) continue;
      got[i] = receivers[i]
                   ->Next(
                       [&](const std::string& l) {
                         return l.rfind("got " + kind + " " + topic + " " + tag + "-", 0) == 0;
                       },
                       2s)
                   .has_value();
    }
    if (std::all_of(got.begin(), got.end(), [](bool b) { return b; })) return true;
  }
  return false;
}

TEST(Overlay, ThreeNodesBootstrapChatLiveDirectoryAndShutdown) {
  dozize::client::testutil::FakeDirectory directory;
  const std::string streamA = "0x00000000000000000000000000000000000000a1";
  const std::string streamB = "0x00000000000000000000000000000000000000b2";
  const std::string streamC = "0x00000000000000000000000000000000000000c3";

  Node a("A", Env(streamA, testutil::DeadBootstrap(), {std::string(kServerVar) + "=1"}));
  ASSERT_FALSE(a.id.empty());
  Node b("B", Env(streamB, a.P2pAddr(), {std::string(kRsaVar) + "=1"}));
  Node c("C", Env(streamC, a.P2pAddr(), {std::string(kDirectoryVar) + "=" + directory.Addr()}));
  // D knows nobody: only the directory can bring C to it. (B, which C may also find
  // through A and the DHT, is no proof of the directory path.)
  const std::string streamD = "0x00000000000000000000000000000000000000d4";
  Node d("D", Env(streamD, testutil::DeadBootstrap()));
  ASSERT_FALSE(b.id.empty() || c.id.empty() || d.id.empty());

  {
    SCOPED_TRACE("bootstrap through A");
    for (Node* n : {&b, &c}) {
      ASSERT_TRUE(pubsub::testutil::Eventually([&] { return n->Connected(a.id); }, 60s));
      ASSERT_TRUE(n->Shows("Connection established with bootstrap node:{" + a.id));
    }
    EXPECT_TRUE(a.Shows("Failed to connect to bootstrap node {"));
  }
  {
    SCOPED_TRACE("C connects D, which the directory lists");
    ASSERT_FALSE(c.Connected(d.id)) << "C and D know nothing of each other so far";
    dozize::proto::DozizeMessageServer reply;
    auto& channel = reply.stream_info.emplace().channels.emplace_back();
    for (Node* n : {&a, &b, &c, &d}) {
      dozize::proto::Peer p;
      p.network_address = n->Addr();
      p.network_id = n->id;
      channel.peers.push_back(p);
    }
    directory.Answer(dozize::client::testutil::Mode::kReply, reply.Marshal());
    // The client offers the reply to the Network only while its reader waits: ask again until
    // it has been taken.
    ASSERT_TRUE(pubsub::testutil::Eventually(
        [&] {
          c.Send("query");
          c.Reply("queried");
          return c.Connected(d.id);
        },
        60s));
    ASSERT_TRUE(c.Shows("Connection established with dozize node:{" + d.id));
    EXPECT_FALSE(c.Saw("dozize node:{" + c.id)) << "the node itself is never dialled";
    EXPECT_FALSE(c.Saw("dozize node:{" + a.id)) << "a connected peer is not dialled again";
  }
  const std::string room = "/chat/overlay";
  {
    SCOPED_TRACE("a chat topic delivered to all");
    for (Node* n : {&a, &b, &c}) {
      n->Send("sub chat " + room);
      ASSERT_TRUE(n->Reply("subscribed"));
    }
    ASSERT_TRUE(pubsub::testutil::Eventually([&] { return a.Peers("chat", room) == 2; }, 60s));
    EXPECT_TRUE(DeliveredToAll(c, "chat", room, {&a, &b}, "from-c"));
    EXPECT_TRUE(DeliveredToAll(a, "chat", room, {&b, &c}, "from-a"));
    EXPECT_TRUE(DeliveredToAll(b, "chat", room, {&a, &c}, "from-b"));
  }
  {
    SCOPED_TRACE("the owner's LivePublish reaches the viewers");
    for (Node* n : {&a, &c}) {
      n->Send("sub live " + streamB);
      ASSERT_TRUE(n->Reply("subscribed"));
    }
    EXPECT_TRUE(DeliveredToAll(b, "live", streamB, {&a, &c}, "segment"));
  }
  {
    SCOPED_TRACE("A on its way out: B and C forget it");
    a.Send("leave");
    ASSERT_TRUE(a.Reply("leaving"));
    for (Node* n : {&b, &c}) {
      EXPECT_TRUE(pubsub::testutil::Eventually([&] { return n->Peers("chat", room) == 1; }, 60s))
          << "A is still a peer of the chat topic";
      // Told first that A goes, they do not take its streams' ends for lost writers.
      EXPECT_FALSE(n->Saw("peer declared dead but still connected"));
    }
  }
  {
    SCOPED_TRACE("stop: every thread and file of the overlay is gone");
    for (Node* n : {&a, &b, &c}) {
      n->Send("stop");
      auto counts = n->Reply("counts ");
      ASSERT_TRUE(counts) << "no counts";
      std::istringstream in(*counts);
      std::string word;
      size_t tb = 0, ta = 0, fb = 0, fa = 0;
      in >> word >> tb >> ta >> fb >> fa;
      EXPECT_EQ(ta, tb) << "threads before and after";
      EXPECT_EQ(fa, fb) << "open files before and after; " << n->Last("files before: ");
      int st = n->child().Wait();
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    }
  }
}

}  // namespace
}  // namespace corvex::relay::network
