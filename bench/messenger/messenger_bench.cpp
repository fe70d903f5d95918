// Broadcasts across four messengers on loopback: messages per second from one node to its
// three peers, and the bytes on the wire per payload byte against the limit of payload
// plus framing (each message cut into packets of at most 1024 bytes, each packet RLP in
// one encrypted frame: 16-byte header, 16-byte header MAC, the body padded to 16 bytes,
// 16-byte frame MAC). Target: the wire bytes within 1.1x of that limit.
//
// Node 0 dials its three peers through counting relays, so every byte it sends to them
// is counted as it passes; the connections run with the messenger's own settings (512000
// bytes per second per connection), which bound the message rate.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "bench/common/times_reporter.h"
#include "chain/crypto/keys/keys.h"
#include "chain/p2p/connection/packet.h"
#include "chain/p2p/logger.h"
#include "chain/p2p/messenger/messenger.h"
#include "platform/config/reader.h"
#include "platform/net/tcp.h"
#include "platform/sync/task_group.h"
#include "platform/testkit/testkit.h"

using namespace corvex;
using namespace corvex::p2p;

namespace {

constexpr int kMessagesPerRound = 200;

// Counts the messages of channel 7; encodes a message as its own bytes.
class Sink : public MessageHandler {
 public:
  Expected<common::Bytes> EncodeMessage(const std::any& m) override {
    const auto* b = std::any_cast<common::Bytes>(&m);
    if (!b) return Fail(Error("sink: not bytes"));
    return *b;
  }
  std::vector<common::ChannelIDEnum> GetChannelIDs() override {
    return {common::ChannelIDTransaction};
  }
  Status HandleMessage(const types::Message&) override {
    std::lock_guard lock(mu_);
    count_++;
    cv_.notify_all();
    return {};
  }
  Expected<types::Message> ParseMessage(const std::string& id, common::ChannelIDEnum ch,
                                        std::span<const uint8_t> b) override {
    return types::Message{id, ch, b.size()};
  }
  void WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ >= n; });
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t count_ = 0;
};

// A one-connection TCP relay to target that counts the bytes going towards it.
class CountingRelay {
 public:
  explicit CountingRelay(uint16_t target) {
    listener_ = std::move(*net::TcpListener::Listen(net::Endpoint{"127.0.0.1", 0}));
    tasks_.Go([this, target] {
      auto in = listener_->Accept();
      if (!in) return;
      auto out = net::Dial(sync::Context(), "127.0.0.1", target, std::chrono::seconds(10));
      if (!out) return;
      std::shared_ptr<net::TcpConn> a(std::move(*in)), b(std::move(*out));
      tasks_.Go([this, a, b] { Pump(*a, *b, &forward_); });
      Pump(*b, *a, nullptr);
    });
  }
  ~CountingRelay() {
    listener_->Close();
    stop_ = true;
  }
  uint16_t port() const { return listener_->addr().port; }
  uint64_t forward() const { return forward_.load(); }

 private:
  void Pump(net::TcpConn& from, net::TcpConn& to, std::atomic<uint64_t>* counter) {
    std::vector<uint8_t> buf(64 << 10);
    while (!stop_) {
      auto n = from.Read(buf);
      if (!n || *n == 0) break;
      if (counter) *counter += *n;
      if (!to.Write(std::span<const uint8_t>(buf.data(), *n))) break;
    }
    from.Close();
    to.Close();
  }

  std::unique_ptr<net::TcpListener> listener_;
  std::atomic<uint64_t> forward_{0};
  std::atomic<bool> stop_{false};
  sync::TaskGroup tasks_;
};

struct Network {
  testkit::TempDir dir;
  std::vector<std::unique_ptr<messenger::Messenger>> nodes;
  std::vector<std::shared_ptr<Sink>> sinks;
  std::vector<std::unique_ptr<CountingRelay>> relays;

  Network() {
    auto& cfg = config::Global();
    cfg.Set("genesis.chainID", "corvex_bench");
    cfg.Set("node.type", 1);
    cfg.Set("p2p.minNumPeers", 1);  // nobody looks for more peers during the run
    p2p::Logger().logger().SetLevel(log::Level::kError);
    for (int i = 0; i < 4; i++) {
      messenger::MessengerOptions o;
      o.peerTablePath = (dir.path() / std::to_string(i)).string();
      o.listenHost = "127.0.0.1";
      o.coolOff = {.admitted = std::chrono::milliseconds(0),
                   .failedHandshake = std::chrono::milliseconds(0)};
      auto m = messenger::CreateMessenger(crypto::GenerateKeyPair()->first, {}, 0, "", false, true,
                                          "tcp", o);
      if (!m) std::abort();
      sinks.push_back(std::make_shared<Sink>());
      (*m)->RegisterMessageHandler(sinks.back());
      if (!(*m)->Start(sync::Context())) std::abort();
      nodes.push_back(std::move(*m));
    }
    for (int i = 1; i < 4; i++) {
      relays.push_back(std::make_unique<CountingRelay>(nodes[i]->ListenPort()));
      auto addr =
          *netutil::NewNetAddressString("127.0.0.1:" + std::to_string(relays.back()->port()));
      auto [p, st] = nodes[0]->discMgr()->connectToOutboundPeer(addr, true);
      if (!st) std::abort();
    }
  }
  uint64_t WireBytes() const {
    uint64_t n = 0;
    for (const auto& r : relays) n += r->forward();
    return n;
  }
};

Network& Net() {
  static Network* n = new Network();  // kept for the process: its threads end with it
  return *n;
}

// The bytes one message of `size` takes on the wire at the least, its packets numbered
// from *seq on.
uint64_t FramedSize(size_t size, uint64_t* seq) {
  uint64_t total = 0;
  size_t left = size;
  do {
    size_t chunk = std::min(left, p2p::connection::maxPayloadSize);
    left -= chunk;
    p2p::connection::Packet p{common::ChannelIDTransaction,
                              common::Bytes(std::vector<uint8_t>(chunk, 0x5a)),
                              static_cast<uint8_t>(left == 0 ? 1 : 0), (*seq)++};
    size_t body = rlp::EncodeToBytes(p)->size();
    total += 16 + 16 + (body + 15) / 16 * 16 + 16;
  } while (left > 0);
  return total;
}

void BM_Broadcast(benchmark::State& state) {
  auto& net = Net();
  const size_t size = static_cast<size_t>(state.range(0));
  const common::Bytes payload(std::vector<uint8_t>(size, 0x5a));
  uint64_t sent = 0, wire = 0, limit = 0;
  for (auto _ : state) {
    const uint64_t wire0 = net.WireBytes();
    std::vector<size_t> want;
    for (int i = 1; i < 4; i++) want.push_back(net.sinks[i]->count() + kMessagesPerRound);
    // The three connections number their packets alike.
    static uint64_t seq = 0;
    for (int k = 0; k < kMessagesPerRound; k++) {
      net.nodes[0]->Broadcast(
          types::Message{.ChannelID = common::ChannelIDTransaction, .Content = payload}, false);
      limit += 3 * FramedSize(size, &seq);
    }
    for (int i = 1; i < 4; i++) net.sinks[i]->WaitFor(want[i - 1]);
    wire += net.WireBytes() - wire0;
    sent += kMessagesPerRound;
  }
  state.counters["msgs_per_s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
  state.counters["wire_per_payload"] = double(wire) / double(sent * 3 * size);
  state.counters["limit_per_payload"] = double(limit) / double(sent * 3 * size);
  state.counters["ratio"] = double(wire) / double(limit);
}
BENCHMARK(BM_Broadcast)
    ->Arg(256)
    ->Arg(1000)
    ->Arg(4000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunAndReport(argc, argv, [](const bench::TimesReporter& t) {
    for (const char* row :
         {"BM_Broadcast/256/iterations:3/real_time", "BM_Broadcast/1000/iterations:3/real_time",
          "BM_Broadcast/4000/iterations:3/real_time"}) {
      auto r = t.Counter(row, "ratio");
      auto rate = t.Counter(row, "msgs_per_s");
      if (r && rate) {
        std::printf(
            "%s: %.0f broadcasts/s to 3 peers, wire bytes %.3fx payload+framing (target "
            "<= 1.1x): %s\n",
            row, *rate, *r, *r <= 1.1 ? "met" : "not met");
      }
    }
  });
}
