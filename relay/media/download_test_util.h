// Real live engines on real hosts on 127.0.0.1 for the download and media-server tests: a
// publisher that owns a stream's topic, a viewer whose LiveNetwork subscribes through its
// own engine, a recorder of events and network calls, and a clock the test moves.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "relay/common/global.h"
#include "relay/event/event_bus.h"
#include "relay/media/download_manager.h"
#include "relay/media/live_network.h"
#include "relay/media/slices.h"
#include "relay/network/pubsub/engine_test_util.h"
#include "relay/network/pubsub/revadid.h"

namespace corvex::relay::media::testutil {

namespace pubsub = network::pubsub;
using namespace std::chrono_literals;

// A fresh stream ID in the wallet's form, distinct within the test binary (the node's
// global status is shared by every test).
inline std::string NewStreamID() {
  static std::atomic<uint64_t> n{0};
  return fmt::format("0x{:040x}", 0xc0ffee0000ull + n.fetch_add(1) + 1);
}

// Whether the node's status shows the stream's download active.
inline bool Active(const std::string& id) {
  std::lock_guard lock(common::G());
  auto& s = common::G().Status.Watch.Streams;
  auto it = s.find(id);
  return it != s.end() && it->second.Active;
}

// Steady time that moves only when the test says so.
struct FakeClock {
  std::atomic<sync::Duration::rep> at{sync::Clock::now().time_since_epoch().count()};
  sync::TimePoint Now() const { return sync::TimePoint(sync::Duration(at.load())); }
  void Advance(sync::Duration d) { at += d.count(); }
  NowFunction Fn() {
    return [this] { return Now(); };
  }
};

// One line per event and per network call, in order; waits on lines to come.
struct Recorder {
  void Add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
    cv.notify_all();
  }
  // Waits up to `limit` for a line equal to `line` (at or after index `from`); its index
  // or -1.
  int WaitFor(const std::string& line, size_t from = 0, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu);
    int found = -1;
    cv.wait_for(lock, limit, [&] {
      for (size_t i = from; i < lines.size(); i++)
        if (lines[i] == line) return (found = static_cast<int>(i)) >= 0;
      return false;
    });
    return found;
  }
  size_t Count(const std::string& line) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return lines.size();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
};

// A bus whose download events go to the recorder as "start <id>", "end <id>",
// "slice <id> <size>", "segment <id> <size> <ms>".
inline std::shared_ptr<event::EventBus> RecordingBus(Recorder* r) {
  auto bus = event::NewEventBus();
  bus->On<event::EventDownloadStart>([r](const std::string& id) { r->Add("start " + id); });
  bus->On<event::EventDownloadEnd>([r](const std::string& id) { r->Add("end " + id); });
  bus->On<event::EventDownloadNewSlice>(
      [r](const auto& p) { r->Add(fmt::format("slice {} {}", p->StreamID, p->Size)); });
  bus->On<event::EventDownloadNewSegment>([r](const auto& p) {
    r->Add(fmt::format("segment {} {} {}", p->StreamID, p->Size, p->Duration));
  });
  return bus;
}

// The live calls over one engine, as the overlay's Network makes them: one cached topic
// handle per name. Calls go to the recorder as "subscribe <id>" and "leave <id>".
class EngineLiveNetwork : public LiveNetwork {
 public:
  EngineLiveNetwork(pubsub::PubSub* ps, Recorder* r) : ps_(ps), r_(r) {}

  void LivePublish(const std::string& topic, std::span<const uint8_t> data) override {
    auto t = get(topic);
    if (t) (void)(*t)->Publish(sync::Context(), data);
  }
  void LivePublish(const std::string& topic, std::vector<uint8_t>&& data) override {
    auto t = get(topic);
    if (t) (void)(*t)->Publish(sync::Context(), std::move(data));
  }
  Expected<std::shared_ptr<pubsub::Subscription>> RevaDidscribe(const std::string& topic) override {
    if (r_) r_->Add("subscribe " + topic);
    if (failSubscribe) return Fail("test: subscribe refused");
    auto t = get(topic);
    if (!t) return Fail(t.error());
    return (*t)->Subscribe();
  }
  void LiveLeave(const std::string& topic) override {
    if (r_) r_->Add("leave " + topic);
    std::lock_guard lock(mu_);
    auto it = topics_.find(topic);
    if (it == topics_.end()) return;
    (void)it->second->Close();
    topics_.erase(it);
  }

  std::atomic<bool> failSubscribe{false};

 private:
  Expected<std::shared_ptr<pubsub::Topic>> get(const std::string& topic) {
    std::lock_guard lock(mu_);
    auto it = topics_.find(topic);
    if (it != topics_.end()) return it->second;
    auto t = ps_->Join(topic);
    if (t) topics_[topic] = *t;
    return t;
  }
  pubsub::PubSub* ps_;
  Recorder* r_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<pubsub::Topic>> topics_;
};

// A host with a live engine whose router treats `owned` as its own stream.
struct LiveEngine {
  explicit LiveEngine(const std::string& owned) {
    host = pubsub::testutil::StartHost();
    router = std::make_shared<pubsub::RevaDidRouter>(owned);
    std::tie(ctx, cancel) = sync::WithCancel(sync::Context());
    auto e = pubsub::NewRevaDidWith(ctx, host.get(), router, {pubsub::WithMessageSigning(false)});
    EXPECT_TRUE(e) << "starting a live engine: " << e.error().message();
    if (e) ps = std::move(*e);
  }
  ~LiveEngine() {
    cancel();
    ps.reset();
    host->Stop();
  }
  LiveEngine(const LiveEngine&) = delete;
  LiveEngine& operator=(const LiveEngine&) = delete;

  std::unique_ptr<libp2p::host::Host> host;
  std::shared_ptr<pubsub::RevaDidRouter> router;
  sync::Context ctx;
  sync::CancelFunc cancel;
  std::unique_ptr<pubsub::PubSub> ps;
};

// The owner of a stream's topic, publishing stream messages on it.
struct Publisher {
  explicit Publisher(std::string id) : streamID(std::move(id)), engine(streamID) {
    auto t = engine.ps->Join(streamID);
    EXPECT_TRUE(t) << "joining the own topic: " << t.error().message();
    if (t) topic = *t;
  }
  void Send(const common::proto::StreamMessage& m) {
    auto bytes = m.Marshal();
    auto st = topic->Publish(sync::Context(), bytes);
    EXPECT_TRUE(st) << "publishing: " << st.error().message();
  }
  void SendSlice(common::proto::Segment s) {
    common::proto::StreamMessage m;
    m.inner = std::move(s);
    Send(m);
  }
  void SendInfo(const std::string& name) {
    common::proto::StreamMessage m;
    common::proto::StreamInfo info;
    info.name = name;
    m.inner = info;
    Send(m);
  }
  // Publishes descriptions until `d` has received one: the tree from us to the viewer
  // stands, and later messages go straight down it.
  bool WarmUp(Downloader& d, std::chrono::seconds limit = 90s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (int i = 0; std::chrono::steady_clock::now() < end; i++) {
      const std::string name = fmt::format("warm-{}", i);
      SendInfo(name);
      for (int k = 0; k < 10; k++) {
        if (d.GetStreamInfo().Name.rfind("warm-", 0) == 0) return true;
        std::this_thread::sleep_for(50ms);
      }
    }
    return false;
  }

  // Publishes a description named `marker` and waits until `d` holds it: everything sent
  // before has then been handled (one path carries messages in order). Tests send in
  // batches well below the 32 RPCs a peer queue holds, so that none is dropped.
  bool Sync(Downloader& d, const std::string& marker, std::chrono::seconds limit = 60s) {
    SendInfo(marker);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (d.GetStreamInfo().Name != marker) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::string streamID;
  LiveEngine engine;
  std::shared_ptr<pubsub::Topic> topic;
};

// A node that watches streams: its own engine, the LiveNetwork over it and a registry.
struct Viewer {
  explicit Viewer(NowFunction now = {}) : engine(NewStreamID()), nw(engine.ps.get(), &rec) {
    std::tie(ctx, cancel) = sync::WithCancel(sync::Context());
    dm = std::make_unique<DownloadManager>(ctx, &nw,
                                           DownloadManager::Options{RecordingBus(&rec), now});
  }
  ~Viewer() {
    cancel();
    dm.reset();
  }
  void ConnectTo(const Publisher& p) {
    auto r = engine.host->Connect(pubsub::testutil::FullAddr(*p.engine.host));
    ASSERT_TRUE(r) << "dialling the publisher: " << r.error().message();
  }

  Recorder rec;
  LiveEngine engine;
  EngineLiveNetwork nw;
  sync::Context ctx;
  sync::CancelFunc cancel;
  std::unique_ptr<DownloadManager> dm;
};

inline common::proto::Segment Slice(const std::string& name, uint64_t seq, int32_t len,
                                    int32_t part, int32_t totalParts, std::string data,
                                    double duration = 2) {
  common::proto::Segment s;
  s.name = name;
  s.seq = seq;
  s.len = len;
  s.part = part;
  s.totalParts = totalParts;
  s.duration = duration;
  s.data.assign(data.begin(), data.end());
  return s;
}

}  // namespace corvex::relay::media::testutil
