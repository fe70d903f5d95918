// The directory client against a fake directory server on 127.0.0.1 that records each
// request and then answers as the test asks: reply and close, hold open, send 70,000
// bytes, close silently; and against a closed port (refused).
#include "relay/dozize/client/dozize.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>

#include "platform/net/tcp.h"
#include "platform/sync/task_group.h"
#include "platform/testkit/testkit.h"
#include "relay/common/config_defaults.h"
#include "relay/common/log_test_util.h"
#include "relay/dozize/client/dozize_test_util.h"

namespace corvex::relay::dozize::client {
namespace {

using namespace std::chrono_literals;
using proto::Bytes;

using testutil::FakeDirectory;
using testutil::Mode;

class FakeNode : public common::Node {
 public:
  std::vector<libp2p::Multiaddr> Addr() const override {
    return {*libp2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/4001"),
            *libp2p::Multiaddr::Parse("/ip4/10.0.0.1/tcp/4001")};
  }
};

constexpr const char* kStreamID = "0x00000000000000000000000000000000000000aa";

// Service() keeps the last client alive, and a client reads the configuration it was given
// for as long as it lives: before a test's configuration goes, an idle client (switched off,
// on a configuration that lives for the whole run) takes the slot, so the test's own client
// stops with the test.
void ReleaseService() {
  static config::Reader* off = [] {
    auto* c = new config::Reader;
    common::InitDefaultConfig(*c);
    c->Set("remote_dozize", false);
    return c;
  }();
  Options o;
  o.config = off;
  NewDozize("", "", nullptr, o);
}

struct Fixture {
  explicit Fixture(const std::string& server, std::chrono::milliseconds conn_timeout = 10s,
                   net::Lookup lookup = {}) {
    common::InitDefaultConfig(cfg);
    cfg.Set("remote_dozize_server", server);
    cfg.Set("remote_dozize_report_interval_secs", 60);
    common::SetLoggerLevel("Dozize", common::Level::kDebug);
    Options o;
    o.config = &cfg;
    o.bus = &bus;
    o.now = [this] { return WallClock::time_point(std::chrono::seconds(clock.load())); };
    o.tick = 20ms;
    o.conn_timeout = conn_timeout;
    o.lookup = std::move(lookup);
    client = NewDozize("QmPeer", kStreamID, std::make_shared<FakeNode>(), o);
  }
  ~Fixture() { ReleaseService(); }
  // Waits (up to 20 s) until a report would reach the sender task.
  void Idle(const char* step) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!client->SenderWaiting() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(client->SenderWaiting()) << step << ": the sender task stayed busy";
  }
  bool Logged(const std::string& text) {
    for (const auto& m : log.Messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }
  common::testutil::CapturedLog log;
  config::Reader cfg;
  event::EventBus bus;
  std::atomic<int64_t> clock{1'700'000'000};
  std::shared_ptr<Dozize> client;
};

event::DescriptionRef Desc(std::string name, std::string cover = "") {
  auto d = std::make_shared<proto::StreamDescription>();
  d->name = std::move(name);
  d->cover_image = std::move(cover);
  return d;
}

TEST(DozizeClient, ReportsFollowPublishAndDownloadEvents) {
  FakeDirectory server;
  Fixture f(server.Addr());
  using namespace event;

  f.Idle("before publish start");
  f.bus.Trigger<EventPublishStart>(Desc("first"));
  auto r = server.NextRequest("report on publish start");
  ASSERT_TRUE(r.client_info);
  EXPECT_EQ(r.client_info->network_address, "/ip4/127.0.0.1/tcp/4001,/ip4/10.0.0.1/tcp/4001");
  EXPECT_EQ(r.client_info->network_id, "QmPeer");
  EXPECT_EQ(r.client_info->stream_id, kStreamID);
  ASSERT_TRUE(r.publish && r.publish->channel);
  const auto& ch = *r.publish->channel;
  EXPECT_TRUE(std::regex_match(
      ch.session_id,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << ch.session_id;
  EXPECT_EQ(ch.session_started_at, 1'700'000'000);
  EXPECT_EQ(ch.session_ended_at, proto::kZeroTimeUnix);
  EXPECT_EQ(ch.last_segment_at, proto::kZeroTimeUnix);
  ASSERT_TRUE(ch.description);
  EXPECT_EQ(ch.description->name, "first");
  EXPECT_FALSE(r.join);

  // Neither a segment, a cover image change nor a download start reports; the info update
  // that changes the name does, and carries all of them.
  f.clock += 5;
  f.bus.Trigger<EventPublishNewSegment>(100);
  f.bus.Trigger<EventPublishInfoUpdate>(Desc("first", "cover.png"));
  f.bus.Trigger<EventDownloadStart>("0xbb");
  f.Idle("before description change");
  f.bus.Trigger<EventPublishInfoUpdate>(Desc("second", "cover.png"));
  r = server.NextRequest("report on description change");
  ASSERT_TRUE(r.publish && r.publish->channel && r.publish->channel->description);
  EXPECT_EQ(r.publish->channel->description->name, "second");
  EXPECT_EQ(r.publish->channel->description->cover_image, "cover.png");
  EXPECT_EQ(r.publish->channel->last_segment_at, 1'700'000'005);
  EXPECT_EQ(r.publish->channel->session_id, ch.session_id);
  ASSERT_TRUE(r.join);
  EXPECT_EQ(r.join->stream_id, std::vector<std::string>{"0xbb"});

  // The ended session stays in every later report, periodic ones included.
  f.clock += 1;
  f.Idle("before publish end");
  f.bus.Trigger<EventPublishEnd>({});
  r = server.NextRequest("report on publish end");
  ASSERT_TRUE(r.publish && r.publish->channel);
  EXPECT_EQ(r.publish->channel->session_ended_at, 1'700'000'006);
  f.bus.Trigger<EventDownloadEnd>("0xbb");
  f.Idle("before the interval passes");
  f.clock += 60;
  r = server.NextRequest("periodic report after the interval");
  ASSERT_TRUE(r.publish && r.publish->channel);
  EXPECT_EQ(r.publish->channel->session_ended_at, 1'700'000'006);
  EXPECT_FALSE(r.join);

  f.bus.Trigger<EventDownloadEnd>("0xbb");
  f.bus.Trigger<EventDownloadStart>("0xcc");
  f.bus.Trigger<EventDownloadStart>("0xcc");
  f.Idle("before second publish end");
  f.bus.Trigger<EventPublishEnd>({});
  r = server.NextRequest("second publish end");
  ASSERT_TRUE(r.join);
  EXPECT_EQ(r.join->stream_id, std::vector<std::string>{"0xcc"});
  EXPECT_TRUE(f.Logged("EndDownloadSession() called but there is no active download session"));
  EXPECT_TRUE(f.Logged("Must end previous download session before starting new one: 0xcc"));
}

TEST(DozizeClient, FirstTickReportsAWatchingNode) {
  FakeDirectory server;
  Fixture f(server.Addr());
  f.Idle("before publish end");
  f.bus.Trigger<event::EventPublishEnd>({});
  auto r = server.NextRequest("report on publish end without a session");
  EXPECT_FALSE(r.publish);
  EXPECT_TRUE(f.Logged("EndPublishSession() called but there is no active publish session"));
  // Not due yet: the end just reported. After the interval the download is reported.
  f.bus.Trigger<event::EventDownloadStart>("0xdd");
  f.Idle("before the interval passes");
  f.clock += 60;
  r = server.NextRequest("periodic report of a download");
  ASSERT_TRUE(r.join);
  EXPECT_EQ(r.join->stream_id, std::vector<std::string>{"0xdd"});
  EXPECT_FALSE(r.publish);
}

Bytes Encode(const proto::DozizeMessageServer& m) { return m.Marshal(); }

TEST(DozizeClient, QueriesAndTheirFailures) {
  FakeDirectory server;
  Fixture f(server.Addr(), 3s);

  proto::DozizeMessageServer reply;
  reply.stream_info.emplace().channels.emplace_back().stream_id = "0xee";
  reply.discover_channels.emplace().channels.emplace_back().stream_id = "0xff";
  server.Answer(Mode::kReply, Encode(reply));

  // The overlay's reader takes the same reply.
  std::optional<ReplyRef> to_overlay;
  sync::TaskGroup reader;
  EXPECT_TRUE(
      reader.Go([&] { to_overlay = f.client->Ch().RecvFor(sync::Context::Background(), 20s); }));
  for (auto until = std::chrono::steady_clock::now() + 20s;
       f.client->Ch().Waiting() == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(f.client->Ch().Waiting(), 1u) << "the overlay reader never waited";
  f.Idle("before discovery");
  auto found = f.client->DiscoverChannels("*");
  ASSERT_TRUE(found) << "discovery with a reply";
  ASSERT_EQ(found->channels.size(), 1u);
  EXPECT_EQ(found->channels[0].stream_id, "0xff");
  auto req = server.NextRequest("discovery request");
  EXPECT_EQ(req.discover_channels, "*");
  EXPECT_TRUE(req.query_channels.empty());
  reader.Wait();
  ASSERT_TRUE(to_overlay && *to_overlay) << "the overlay got no reply";
  ASSERT_TRUE((*to_overlay)->stream_info);
  EXPECT_EQ((*to_overlay)->stream_info->channels.at(0).stream_id, "0xee");

  // The keyword went out once: the next report carries the list only. The reply has no
  // queried_channels, so the lookup yields none.
  f.Idle("before lookup");
  EXPECT_EQ(f.client->QueryChannels({"0x01", "0x02"}), nullptr);
  req = server.NextRequest("lookup request");
  EXPECT_EQ(req.discover_channels, "");
  EXPECT_EQ(req.query_channels, (std::vector<std::string>{"0x01", "0x02"}));

  // 70,000 bytes: the first 65,535 are a whole reply, the rest would not decode.
  proto::DozizeMessageServer big;
  auto& ch = big.queried_channels.emplace().channels.emplace_back();
  ch.stream_id = "x";
  size_t pad = kMaxMsgSize - Encode(big).size();
  ch.stream_id = std::string(pad - 1 - 1, 'x');  // longer length varints eat the rest
  while (Encode(big).size() > kMaxMsgSize) ch.stream_id.pop_back();
  while (Encode(big).size() < kMaxMsgSize) ch.stream_id.push_back('x');
  Bytes bytes = Encode(big);
  ASSERT_EQ(bytes.size(), kMaxMsgSize);
  bytes.resize(70000, 0x00);
  server.Answer(Mode::kReply, bytes);
  f.Idle("before capped lookup");
  auto capped = f.client->QueryChannels({"0x03"});
  ASSERT_TRUE(capped) << "reply capped at 65,535 bytes";
  EXPECT_EQ(capped->channels.at(0).stream_id.size(), ch.stream_id.size());
  server.NextRequest("capped lookup");

  // A server that closes without answering: an empty reply, so none.
  server.Answer(Mode::kSilentClose);
  f.Idle("before silent close");
  EXPECT_EQ(f.client->DiscoverChannels("k"), nullptr);
  server.NextRequest("silent close");

  // A server that answers but never closes: the read fails at the deadline, bytes or not.
  server.Answer(Mode::kHoldOpen, Encode(reply));
  f.Idle("before held-open query");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(f.client->DiscoverChannels("k"), nullptr) << "held-open connection";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(f.Logged("Error reading message: err=i/o timeout"));
  server.NextRequest("held-open request");

  // A query while a report's exchange is in flight is dropped at once.
  f.Idle("before held-open report");
  f.bus.Trigger<event::EventPublishStart>(Desc("n"));
  server.NextRequest("report held open");  // the sender is now busy until the deadline
  EXPECT_EQ(f.client->QueryChannels({"0x04"}), nullptr);
  EXPECT_TRUE(f.Logged("Droping outgoing message"));
}

TEST(DozizeClient, RefusedConnectionYieldsNone) {
  std::string addr;
  {
    auto l = net::TcpListener::Listen(net::Endpoint{"127.0.0.1", 0});
    ASSERT_TRUE(l);
    addr = (*l)->addr().ToString();
  }  // closed: connects are refused
  Fixture f(addr);
  f.Idle("before discovery");
  EXPECT_EQ(f.client->DiscoverChannels("*"), nullptr);
  f.Idle("before lookup");
  EXPECT_EQ(f.client->QueryChannels({}), nullptr);
  EXPECT_TRUE(f.Logged("refused")) << "the connect failure is logged";
  EXPECT_FALSE(f.Logged("Droping outgoing message"));
}

// A directory whose name does not resolve in time (a resolver that does not answer): the
// exchange gives up within its bound, so the query returns and the sender takes the next
// report; once the name resolves again, exchanges go through.
TEST(DozizeClient, AHangingNameLookupIsBoundedByTheExchangeTimeout) {
  FakeDirectory server;
  const std::string port = server.Addr().substr(server.Addr().rfind(':') + 1);
  // The lookup's state outlives the test's frame: a lookup given up on ends later.
  struct Resolver {
    std::mutex mu;
    std::condition_variable cv;
    bool answering = false, released = false;
    int lookups = 0;
    void Release() {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    }
  };
  auto r = std::make_shared<Resolver>();
  struct ReleaseAtEnd {
    std::shared_ptr<Resolver> r;
    ~ReleaseAtEnd() { r->Release(); }
  } release_at_end{r};
  net::Lookup lookup = [r](const std::string& host, uint16_t p,
                           int) -> Expected<std::vector<net::Endpoint>> {
    std::unique_lock lock(r->mu);
    r->lookups++;
    if (host != "directory.invalid") return Fail("unexpected host " + host);
    if (!r->answering) r->cv.wait(lock, [&] { return r->released; });
    return std::vector<net::Endpoint>{{"127.0.0.1", p}};
  };

  Fixture f("directory.invalid:" + port, 2s, lookup);
  f.Idle("before the hanging lookup");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(f.client->DiscoverChannels("*"), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "the query outlived its bound";
  EXPECT_TRUE(f.Logged("lookup directory.invalid: i/o timeout"));
  f.Idle("after the hanging lookup");

  proto::DozizeMessageServer reply;
  reply.discover_channels.emplace().channels.emplace_back().stream_id = "0xab";
  server.Answer(Mode::kReply, Encode(reply));
  {
    std::lock_guard lock(r->mu);
    r->answering = true;
  }
  auto found = f.client->DiscoverChannels("*");
  ASSERT_TRUE(found) << "the exchange after the name resolved again";
  EXPECT_EQ(found->channels.at(0).stream_id, "0xab");
  server.NextRequest("the request after the lookup answered");
  std::lock_guard lock(r->mu);
  EXPECT_EQ(r->lookups, 2);
}

// A server address with an empty host (":8899") is this machine, as a dialler takes it.
TEST(DozizeClient, AnEmptyHostIsThisMachine) {
  FakeDirectory server;
  Fixture f(server.Addr().substr(server.Addr().rfind(':')), 3s);
  proto::DozizeMessageServer reply;
  reply.discover_channels.emplace().channels.emplace_back().stream_id = "0xab";
  server.Answer(Mode::kReply, Encode(reply));
  f.Idle("before discovery");
  auto found = f.client->DiscoverChannels("*");
  ASSERT_TRUE(found) << "no reply through " << server.Addr().substr(server.Addr().rfind(':'));
  EXPECT_EQ(found->channels.at(0).stream_id, "0xab");
}

TEST(DozizeClient, SwitchedOffSendsNothing) {
  for (const char* setting : {"remote_dozize", "remote_dozize_server"}) {
    SCOPED_TRACE(setting);
    FakeDirectory server;
    common::testutil::CapturedLog log;
    common::SetLoggerLevel("Dozize", common::Level::kDebug);
    config::Reader cfg;
    common::InitDefaultConfig(cfg);
    cfg.Set("remote_dozize_server", server.Addr());
    if (std::string(setting) == "remote_dozize") {
      cfg.Set("remote_dozize", false);
    } else {
      cfg.Set("remote_dozize_server", std::string());
    }
    event::EventBus bus;
    Options o;
    o.config = &cfg;
    o.bus = &bus;
    auto c = NewDozize("QmPeer", kStreamID, nullptr, o);
    EXPECT_EQ(Service().get(), c.get());
    EXPECT_EQ(bus.HandlerCount(event::EventPublishStart), 0u);
    EXPECT_EQ(c->DiscoverChannels("*"), nullptr);
    bool dropped = false;
    for (const auto& m : log.Messages()) dropped |= m == "Droping outgoing message";
    EXPECT_TRUE(dropped);
    ReleaseService();
  }
}

TEST(DozizeClient, RequestBytesReadByProtoc) {
  if (!corvex::testkit::HaveProgram("protoc")) GTEST_SKIP() << "protoc not installed";
  FakeDirectory server;
  Fixture f(server.Addr());
  // The next tick reports the download at once (nothing was reported yet); take that
  // report first, so that the publish report is not dropped by a busy sender.
  f.Idle("before download start");
  f.bus.Trigger<event::EventDownloadStart>("0xab");
  auto first = server.NextRequest("first report, of the download");
  EXPECT_TRUE(first.join) << "the first report names the download";
  f.Idle("before publish start");
  f.bus.Trigger<event::EventPublishStart>(Desc("live"));
  auto raw = server.NextRaw();
  ASSERT_TRUE(raw) << "no request captured";
  auto dir = corvex::testkit::SourcePath("relay/dozize/proto/testdata").string();
  auto dec = corvex::testkit::Run({"protoc", "--proto_path=" + dir,
                                   "--decode=dozize.proto.DozizeMessageClient", "message.proto"},
                                  std::string(raw->begin(), raw->end()));
  ASSERT_EQ(dec.exit_code, 0) << dec.output;
  for (const char* want :
       {"network_address: \"/ip4/127.0.0.1/tcp/4001,/ip4/10.0.0.1/tcp/4001\"",
        "network_id: \"QmPeer\"", "session_ended_at: -62135596800", "last_segment_at: -62135596800",
        "name: \"live\"", "stream_id: \"0xab\""}) {
    EXPECT_NE(dec.output.find(want), std::string::npos) << want << " in\n" << dec.output;
  }
}

}  // namespace
}  // namespace corvex::relay::dozize::client
