// Our host against the JavaScript libp2p stack (libp2p with @libp2p/tcp, Noise, yamux,
// identify and ping, pinned in tests/interop), both dialing and dialed, on 127.0.0.1.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/libp2p/host/echo_host_test_util.h"
#include "platform/libp2p/host/host.h"
#include "platform/libp2p/host/identify.h"
#include "platform/libp2p/host/node_peer_test_util.h"
#include "platform/testkit/sanitized.h"
#include "platform/testkit/testkit.h"

namespace corvex::libp2p::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using testutil::kEcho;
constexpr char kHold[] = "/corvex/hold/1.0.0";

// The Node.js peer as a child process, spoken to one JSON line at a time.
class NodePeer : public testutil::NodePeer {
 public:
  NodePeer() : testutil::NodePeer("libp2p_host_peer.mjs") {}
};

std::unique_ptr<Host> MakeInteropHost() { return testutil::MakeEchoHost(); }

std::string Full(const Host& h) { return h.Addrs()[0].ToString() + "/p2p/" + h.id().ToString(); }

// One stream of `size` random bytes echoed back; empty when it came back whole, else which
// step failed. `most_window`, when given, gets the largest receive window our side of the
// stream reached.
std::string InteropEchoRoundTrip(Host& from, const PeerId& to, size_t size, uint64_t seed,
                                 uint32_t* most_window = nullptr) {
  auto s = from.NewStream(to, {kEcho});
  if (!s) return "open: " + s.error().message();
  std::vector<uint8_t> data(size);
  std::mt19937_64 rng(seed);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::string write_error;
  std::thread writer([&] {
    if (auto st = (*s)->Write(data); !st) {
      write_error = "write: " + st.error().message();
    } else if (auto st = (*s)->CloseWrite(); !st) {
      write_error = "close for writing: " + st.error().message();
    }
  });
  std::vector<uint8_t> got, buf(65536);
  std::string read_error;
  while (true) {
    auto n = (*s)->Read(buf);
    if (!n) {
      read_error = fmt::format("read after {} bytes: {}", got.size(), n.error().message());
      break;
    }
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    if (most_window) {
      *most_window = std::max(*most_window, (*s)->session().recv_target((*s)->id()));
    }
  }
  writer.join();
  std::string out = write_error;
  if (!read_error.empty()) out += (out.empty() ? "" : "; ") + read_error;
  if (out.empty() && got != data) {
    size_t at = 0;
    while (at < got.size() && at < data.size() && got[at] == data[at]) at++;
    out = fmt::format("read {} bytes of {}, first difference at {}", got.size(), size, at);
  }
  return out;
}

bool Contains(const json& list, const std::string& v) {
  for (const auto& x : list) {
    if (x.get<std::string>() == v) return true;
  }
  return false;
}

// The whole test's bound: the bulk transfers get most of it, every other step a share; a
// step that finds the budget spent fails at once, so a peer that stops answering fails the
// test in minutes, not hours.
class Budget {
 public:
  explicit Budget(std::chrono::seconds total) : end_(std::chrono::steady_clock::now() + total) {}
  // What a step may wait: at most `cap`, and never past the end.
  std::chrono::milliseconds Left(std::chrono::milliseconds cap = 60s) const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end_ - std::chrono::steady_clock::now());
    return std::clamp(left, 0ms, cap);
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

TEST(HostInterop, DialedAndDialingPingIdentifyStreamsIdleResetAndGoAway) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  Budget budget(6min);
  NodePeer js;
  ASSERT_TRUE(js.hello().contains("id")) << js.hello().dump();
  auto js_id = *PeerId::Parse(js.hello()["id"].get<std::string>());
  std::string js_addr = js.hello()["addrs"][0];
  auto a = MakeInteropHost();  // dials the js peer
  auto c = MakeInteropHost();  // dialed by it

  // We dial; both identify, and each sees the other's protocols and listen address.
  auto peer = a->Connect(*Multiaddr::Parse(js_addr));
  ASSERT_TRUE(peer) << "dialing the js peer: " << peer.error().message();
  ASSERT_TRUE(a->WaitIdentified(js_id, budget.Left(30s))) << "identify of the js peer";
  auto info = a->peer_store().Get(js_id);
  ASSERT_TRUE(info);
  EXPECT_TRUE(a->peer_store().Supports(js_id, kPingProtocol));
  EXPECT_TRUE(a->peer_store().Supports(js_id, kIdentifyProtocol));
  EXPECT_TRUE(a->peer_store().Supports(js_id, kEcho));
  ASSERT_FALSE(info->addrs.empty());
  EXPECT_EQ(info->addrs[0].ToString() + "/p2p/" + js_id.ToString(), js_addr);
  auto seen =
      js.Command({{"cmd", "peer"}, {"peer", a->id().ToString()}, {"want", kEcho}}, budget.Left());
  ASSERT_TRUE(seen["ok"].get<bool>()) << "the js peer's view of us: " << seen.dump();
  EXPECT_TRUE(Contains(seen["protocols"], kPingProtocol));
  EXPECT_TRUE(Contains(seen["protocols"], kIdentifyPushProtocol));
  EXPECT_TRUE(Contains(seen["addrs"], a->Addrs()[0].ToString()));
  EXPECT_TRUE(testutil::PingWithin(*a, js_id, budget.Left())) << "our ping";
  auto jp = js.Command({{"cmd", "ping"}, {"peer", a->id().ToString()}}, budget.Left());
  EXPECT_TRUE(jp["ok"].get<bool>()) << "their ping: " << jp.dump();

  // They dial.
  auto d = js.Command({{"cmd", "dial"}, {"addr", Full(*c)}}, budget.Left());
  ASSERT_TRUE(d["ok"].get<bool>()) << "their dial: " << d.dump();
  ASSERT_TRUE(c->WaitIdentified(js_id, budget.Left(30s))) << "identify of the dialing js peer";
  EXPECT_TRUE(
      js.Command({{"cmd", "ping"}, {"peer", c->id().ToString()}}, budget.Left())["ok"].get<bool>())
      << "their ping on their connection";
  EXPECT_TRUE(testutil::PingWithin(*c, js_id, budget.Left())) << "our ping on their connection";

  // 100 streams at once each way, 1 MiB each (a quarter of that under a sanitizer, whose
  // cipher and stream code run many times slower), within a few minutes; past that, our
  // streams are ended by closing the connection and theirs by their own deadline, so each
  // failure names its stream and the step (open, write or read) it was in.
  {
    const int bytes = testkit::kSanitized ? 256 * 1024 : 1 << 20;
    auto transfer = budget.Left(180s);
    auto transfer_end = std::chrono::steady_clock::now() + transfer;
    std::vector<std::thread> ts;
    std::vector<std::string> failures(100);
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    for (int i = 0; i < 100; i++) {
      ts.emplace_back([&, i] {
        auto f = InteropEchoRoundTrip(*a, js_id, bytes, i);
        std::lock_guard lock(mu);
        failures[i] = std::move(f);
        done++;
        cv.notify_all();
      });
    }
    auto theirs = js.Command({{"cmd", "echo"},
                              {"peer", c->id().ToString()},
                              {"n", 100},
                              {"size", bytes},
                              {"timeoutMs", transfer.count()}},
                             transfer + 30s);
    {
      std::unique_lock lock(mu);
      if (!cv.wait_until(lock, transfer_end, [&] { return done == 100; })) {
        ADD_FAILURE() << "our echo streams: " << 100 - done << " unfinished after "
                      << transfer.count() << " ms; closing the connection";
        lock.unlock();
        a->Disconnect(js_id);
      }
    }
    for (auto& t : ts) t.join();
    int good = 0;
    for (int i = 0; i < 100; i++) {
      if (failures[i].empty()) {
        good++;
      } else {
        ADD_FAILURE() << "our echo stream " << i << " to the js peer: " << failures[i];
      }
    }
    EXPECT_EQ(good, 100) << "our echo streams that came back whole";
    EXPECT_EQ(theirs["good"], 100) << "their echo streams that came back whole: " << theirs.dump();
  }
  ASSERT_TRUE(a->Connected(js_id)) << "our connection to the js peer after the transfers";

  // Resets both ways.
  EXPECT_TRUE(
      js.Command({{"cmd", "reset"}, {"peer", a->id().ToString()}}, budget.Left())["ok"].get<bool>())
      << "their reset";
  auto hold = a->NewStream(js_id, {kHold});
  ASSERT_TRUE(hold) << "opening the hold stream: " << hold.error().message();
  ASSERT_TRUE((*hold)->Write(std::vector<uint8_t>(1000, 7)));
  auto opened = js.Command({{"cmd", "waitholds"},
                            {"want", json::array({"open"})},
                            {"timeoutMs", budget.Left(30s).count()}},
                           budget.Left(40s));
  EXPECT_EQ(opened["holds"], json::array({"open"}))
      << "the hold stream reaching the js peer: " << opened.dump();
  (*hold)->Reset();
  auto holds = js.Command({{"cmd", "waitholds"},
                           {"want", json::array({"reset"})},
                           {"timeoutMs", budget.Left(30s).count()}},
                          budget.Left(40s));
  EXPECT_EQ(holds["holds"], json::array({"reset"}))
      << "our reset reaching the js peer: " << holds.dump();
  EXPECT_TRUE(testutil::PingWithin(*a, js_id, budget.Left())) << "our ping after the resets";

  // A minute of idle: their keep-alive pings are answered and both connections stay.
  std::this_thread::sleep_for(65s);
  EXPECT_TRUE(a->Connected(js_id)) << "our connection after the idle minute";
  EXPECT_TRUE(c->Connected(js_id)) << "their connection after the idle minute";
  EXPECT_EQ(js.Command({{"cmd", "connections"}, {"peer", a->id().ToString()}}, budget.Left())["n"],
            1);
  EXPECT_EQ(js.Command({{"cmd", "connections"}, {"peer", c->id().ToString()}}, budget.Left())["n"],
            1);
  EXPECT_TRUE(testutil::PingWithin(*a, js_id, budget.Left())) << "our ping after the idle minute";

  // Go-away from us: that connection takes no new streams; a new dial works.
  a->GoAway(js_id);
  EXPECT_FALSE(a->Connected(js_id));
  ASSERT_TRUE(a->Connect(*Multiaddr::Parse(js_addr))) << "dialing again after our go-away";
  EXPECT_TRUE(testutil::PingWithin(*a, js_id, budget.Left())) << "our ping on the new connection";
  // They hang up: our side sees the end, and serves their next dial.
  EXPECT_TRUE(js.Command({{"cmd", "hangup"}, {"peer", c->id().ToString()}}, budget.Left())["ok"]
                  .get<bool>());
  EXPECT_TRUE(testutil::Eventually([&] { return !c->Connected(js_id); }, budget.Left(30s)))
      << "their hang-up seen by our side";
  EXPECT_TRUE(js.Command({{"cmd", "dial"}, {"addr", Full(*c)}}, budget.Left())["ok"].get<bool>())
      << "their dial after the hang-up";
  EXPECT_TRUE(
      js.Command({{"cmd", "ping"}, {"peer", c->id().ToString()}}, budget.Left())["ok"].get<bool>())
      << "their ping after the hang-up";

  js.Command({{"cmd", "stop"}}, budget.Left(10s));
}

// A protocol registered after the connection is up reaches the other side through identify
// push, both on the connection we dialed and on the one the js peer dialed. js pushes
// without a public key, which we take (the connection's peer is known from Noise).
TEST(HostInterop, ProtocolsRegisteredAfterConnectingArePushedBothWays) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  NodePeer js;
  ASSERT_TRUE(js.hello().contains("id")) << js.hello().dump();
  auto js_id = *PeerId::Parse(js.hello()["id"].get<std::string>());
  testutil::LogSink log;
  auto a = testutil::MakeEchoHost(crypto::KeyType::kEd25519, log.Fn());  // dials js
  auto c = testutil::MakeEchoHost(crypto::KeyType::kEd25519, log.Fn());  // dialed by js
  auto peer = a->Connect(*Multiaddr::Parse(js.hello()["addrs"][0].get<std::string>()));
  ASSERT_TRUE(peer) << "we dial: " << peer.error().message();
  ASSERT_TRUE(a->WaitIdentified(js_id, 30s)) << "our identify of the peer we dialed";
  auto d = js.Command({{"cmd", "dial"}, {"addr", Full(*c)}});
  ASSERT_TRUE(d["ok"].get<bool>()) << "js dials: " << d.dump();
  ASSERT_TRUE(c->WaitIdentified(js_id, 30s)) << "our identify of the peer that dialed";

  constexpr char kTheirs[] = "/corvex/late-js/1.0.0";
  auto h = js.Command({{"cmd", "handle"}, {"protocol", kTheirs}});
  ASSERT_TRUE(h["ok"].get<bool>()) << "js registers: " << h.dump();
  EXPECT_TRUE(testutil::Eventually([&] { return a->peer_store().Supports(js_id, kTheirs); }))
      << "js's push never reached the host that dialed it";
  EXPECT_TRUE(testutil::Eventually([&] { return c->peer_store().Supports(js_id, kTheirs); }))
      << "js's push never reached the host it dialed";
  EXPECT_FALSE(log.Has("has no public key")) << "a push without a key was refused";
  EXPECT_FALSE(log.Has("names another key")) << "a push was refused for its key";

  constexpr char kOurs[] = "/corvex/late-ours/1.0.0";
  for (Host* ours : {a.get(), c.get()}) {
    SCOPED_TRACE(ours == a.get() ? "our push on the connection we dialed"
                                 : "our push on the connection js dialed");
    ours->SetStreamHandler(kOurs, [](std::shared_ptr<YamuxStream>, const PeerId&) {});
    auto seen = js.Command({{"cmd", "peer"}, {"peer", ours->id().ToString()}, {"want", kOurs}});
    EXPECT_TRUE(seen["ok"].get<bool>()) << seen.dump();
  }
  js.Command({{"cmd", "stop"}}, 10s);
}

// One large stream each way: the windows our side grants grow past the initial 256 KiB
// (window updates larger than what was read), which the js peer must take, and it may then
// send Data frames as large as the grown window, which we must take.
TEST(HostInterop, OneLargeStreamEachWayThroughGrowingWindows) {
  if (!corvex::testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  NodePeer js;
  ASSERT_TRUE(js.hello().contains("id")) << js.hello().dump();
  auto js_id = *PeerId::Parse(js.hello()["id"].get<std::string>());
  auto a = MakeInteropHost();  // dials the js peer
  auto c = MakeInteropHost();  // dialed by it
  auto peer = a->Connect(*Multiaddr::Parse(js.hello()["addrs"][0].get<std::string>()));
  ASSERT_TRUE(peer) << "dialing the js peer: " << peer.error().message();
  ASSERT_TRUE(a->WaitIdentified(js_id, 30s)) << "identify of the js peer";
  auto d = js.Command({{"cmd", "dial"}, {"addr", Full(*c)}});
  ASSERT_TRUE(d["ok"].get<bool>()) << "their dial: " << d.dump();
  ASSERT_TRUE(c->WaitIdentified(js_id, 30s)) << "identify of the dialing js peer";

  constexpr size_t kSize = 24 << 20;
  uint32_t most_window = 0;
  auto ours = std::async(std::launch::async,
                         [&] { return InteropEchoRoundTrip(*a, js_id, kSize, 7, &most_window); });
  if (ours.wait_for(120s) != std::future_status::ready) {
    ADD_FAILURE() << "our stream to the js peer unfinished after 120 s; closing the connection";
    a->Disconnect(js_id);
  }
  EXPECT_EQ(ours.get(), "") << "our stream to the js peer";
  // How far it grew depends on the two sides' speeds; what must hold is that it stays in bounds
  // and the bytes come back whole.
  RecordProperty("our_largest_window", static_cast<int>(most_window));
  EXPECT_GE(most_window, kYamuxInitialWindow);
  EXPECT_LE(most_window, kYamuxMaxWindow);
  auto theirs = js.Command({{"cmd", "echo"},
                            {"peer", c->id().ToString()},
                            {"n", 1},
                            {"size", kSize},
                            {"timeoutMs", 120000}},
                           150s);
  EXPECT_EQ(theirs["good"], 1) << "their stream to us: " << theirs.dump();
  EXPECT_TRUE(testutil::PingWithin(*a, js_id, 30s)) << "our ping after the transfers";
  js.Command({{"cmd", "stop"}}, 10s);
}

}  // namespace
}  // namespace corvex::libp2p::host
