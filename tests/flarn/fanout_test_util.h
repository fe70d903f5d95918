// A live stream fanned out over real flarn programs, as a deployment runs it: a stream
// directory that knows which nodes carry which stream, one node that takes an ffmpeg
// broadcast over RTMP, and viewers that join the stream, each program in a network
// namespace of its own on one bridge, at the default settings but for the outside services
// (no log shipping or metrics; the directory and the bootstrap peer are local; the nodes log
// at info into their rings rather than to a standard error that nobody would read).
//
// The bootstrap list names a closed port, so every node learns its peers from the directory
// alone: the publisher's report puts it there, and every viewer's report of its joined
// stream lists it and the stream's earlier viewers.
//
// CORVEX_FANOUT_LOGS names a folder to keep every node's whole standard error in (one file
// per node) instead; CORVEX_FANOUT_LOG sets the nodes' `log` levels.
//
// Each viewer's playlist is polled twice a second from a task of its own while the test
// runs; the segments it gains (by the window's number n) are kept with the time they were
// first listed. Bytes are those received on each namespace's interface.
//
// Test code only. One thread drives a Fanout; the pollers take only the fields under mu_.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/client.h"
#include "platform/sync/task_group.h"
#include "platform/testkit/netns.h"
#include "platform/testkit/testkit.h"
#include "relay/dozize/client/dozize_test_util.h"
#include "relay/media/rtmp/server/server_test_util.h"
#include "tests/flarn/flarn_node_test_util.h"

namespace corvex::flarn_test {

using Clock = std::chrono::steady_clock;

// The broadcast: 640x360 at 25 fps, a key frame every 2 s, so segments of 4 s.
inline constexpr int kFanoutKeyint = 50;
inline constexpr auto kSegment = std::chrono::seconds(4);

// One entry of a playlist: the window's number and whether a discontinuity precedes it.
struct ListedSegment {
  uint64_t n = 0;
  bool discontinuity = false;
};

inline std::vector<ListedSegment> ListedSegments(const std::string& playlist) {
  std::vector<ListedSegment> out;
  static const std::regex kUri("_([0-9]+)\\.ts$");
  bool disc = false;
  size_t at = 0;
  while (at < playlist.size()) {
    size_t end = playlist.find('\n', at);
    if (end == std::string::npos) end = playlist.size();
    std::string line = playlist.substr(at, end - at);
    at = end + 1;
    if (line == "#EXT-X-DISCONTINUITY") disc = true;
    std::smatch m;
    if (!line.empty() && line[0] != '#' && std::regex_search(line, m, kUri)) {
      out.push_back({std::stoull(m[1]), disc});
      disc = false;
    }
  }
  return out;
}

// A segment as a viewer's playlist first listed it.
struct Gain {
  Clock::time_point at;
  uint64_t n = 0;
  bool discontinuity = false;
};

class Fanout {
 public:
  struct Viewer {
    std::unique_ptr<testkit::NetNamespace> ns;
    NodeSetup setup;
    std::unique_ptr<Node> node;
    std::string peer_id;
    std::string ip;                    // on the bridge
    std::atomic<bool> polling{false};  // off while the viewer is stopped or gone
    std::vector<Gain> gains;           // under Fanout::mu_
    uint64_t last_n = 0;
    int starts = 1;
  };

  // `env`: settings of every node beyond the defaults ("FLARN_KEY=value").
  Fanout(int viewers, const std::filesystem::path& root, std::vector<std::string> env = {})
      : root_(root), extra_env_(std::move(env)) {
    dir_ip_ = lan_.Attach(dir_ns_);
    {
      testkit::InNamespace in(dir_ns_);
      directory_.emplace(net::Endpoint{dir_ip_, 8899});
    }
    directory_->Answer([this](const auto& m) { return registry_.Reply(m); });
    pub_ip_ = lan_.Attach(pub_ns_);
    for (int i = 0; i < viewers; i++) {
      auto v = std::make_unique<Viewer>();
      v->ns = std::make_unique<testkit::NetNamespace>();
      v->ip = lan_.Attach(*v->ns);
      viewers_.push_back(std::move(v));
    }
    lan_.Attach(hostile_ns_);
  }
  ~Fanout() {
    stop_ = true;
    pollers_.Wait();
  }

  // A hostile peer of the live overlay (the program hostile_overlay at `program`, in a
  // namespace of its own on the bridge), running `attack` on the stream against the
  // publisher and every viewer for `seconds`, with `args` beyond that.
  void StartHostile(const std::string& program, const std::string& attack, int seconds,
                    std::vector<std::string> args = {}) {
    std::string targets = pub_ip_ + ":" + std::to_string(pub_setup_.p2p_port);
    for (const auto& v : viewers_) targets += "," + v->ip + ":" + std::to_string(v->setup.p2p_port);
    std::vector<std::string> argv = {
        program,    "--attack", attack, "--topic", stream_, "--seconds", std::to_string(seconds),
        "--target", targets};
    argv.insert(argv.end(), args.begin(), args.end());
    hostile_ = std::make_unique<testkit::ChildProcess>(
        testkit::ChildProcess::Options{.argv = hostile_ns_.Command(argv)});
  }
  // Ends the hostile peer and gives its summary line ("" when it printed none).
  std::string EndHostile() {
    if (!hostile_) return "";
    hostile_->Signal(SIGTERM);
    std::string last;
    while (auto line = hostile_->ReadLine(std::chrono::seconds(10))) last = *line;
    hostile_->Wait();
    hostile_.reset();
    return last;
  }

  std::vector<std::string> Env() const {
    std::vector<std::string> env = {
        "FLARN_REMOTE_DOZIZE=true",
        "FLARN_REMOTE_DOZIZE_SERVER=" + dir_ip_ + ":8899",
        "FLARN_HTTP_LOG_ENABLED=true",
    };
    if (!std::getenv("CORVEX_FANOUT_LOGS")) env.push_back("FLARN_STD_LOG_ENABLED=false");
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    if (const char* log = std::getenv("CORVEX_FANOUT_LOG"))
      env.push_back(std::string("FLARN_LOG=") + log);
    return env;
  }

  // Starts the publisher and the viewers, waits for their APIs and has every viewer join
  // the stream. Failures name the node.
  void Start() {
    const std::string bootstrap = "/ip4/" + dir_ip_ + "/tcp/6666/ipfs/" + kNobody;
    pub_setup_ = NodeSetup::Isolated(pub_ns_, root_ / "publisher");
    pub_setup_.env = Env();
    pub_setup_.bootstrap = bootstrap;
    pub_setup_.output = KeptLog("publisher");
    pub_ = std::make_unique<Node>(pub_setup_);
    for (size_t i = 0; i < viewers_.size(); i++) {
      auto& v = *viewers_[i];
      v.setup = NodeSetup::Isolated(*v.ns, root_ / ("viewer" + std::to_string(i)));
      v.setup.env = Env();
      v.setup.bootstrap = bootstrap;
      v.setup.output = KeptLog("viewer" + std::to_string(i));
      v.node = std::make_unique<Node>(v.setup);
    }
    auto status = pub_->WaitForStatus();
    ASSERT_TRUE(status.is_object()) << "step: the publisher's API\n" << pub_->log();
    stream_ = status["Publish"]["StreamID"];
    ASSERT_FALSE(stream_.empty()) << "step: the publisher's stream ID\n" << status.dump();
    for (size_t i = 0; i < viewers_.size(); i++) {
      auto& v = *viewers_[i];
      auto status = v.node->WaitForStatus();
      ASSERT_TRUE(status.is_object()) << "step: viewer " << i << "'s API\n" << v.node->log();
      v.peer_id = status["Network"]["NetworkID"];
    }
  }

  // Has every viewer join the stream and starts polling its playlist.
  void Join() {
    for (size_t i = 0; i < viewers_.size(); i++) {
      auto& v = *viewers_[i];
      auto r = v.node->Call("StreamStart", {{"stream_id", stream_}});
      ASSERT_TRUE(r.is_object() && r["result"]["ok"] == true)
          << "step: viewer " << i << " joins the stream\n"
          << r.dump();
      v.polling = true;
      EXPECT_TRUE(pollers_.Go([this, &v] { Poll(v); }));
    }
  }

  // The broadcaster, from now on (a running one is ended first).
  void Broadcast(int seconds) {
    broadcaster_.reset();
    broadcaster_ = std::make_unique<testkit::ChildProcess>(testkit::ChildProcess::Options{
        .argv = pub_ns_.Command(relay::media::rtmp::server::FfmpegPublish(
            pub_setup_.Rtmp("live/" + stream_), seconds, true, true,
            {.preset = "ultrafast", .keyint = kFanoutKeyint, .size = "640x360"}))});
  }
  void EndBroadcast() {
    if (broadcaster_) broadcaster_->Signal(SIGKILL);
    broadcaster_.reset();
  }

  // Bytes received so far on the interface of a viewer's namespace.
  uint64_t RxBytes(size_t i) const { return RxBytesOf(*viewers_[i]->ns); }
  static uint64_t RxBytesOf(const testkit::NetNamespace& ns) {
    auto [code, out] = ns.Ip({"-s", "-j", "link", "show", "eth0"});
    if (code != 0) return 0;
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (!j.is_array() || j.empty()) return 0;
    return j[0]["stats64"]["rx"]["bytes"].get<uint64_t>();
  }

  // What the publisher has published, as its log counts it (read once for both figures):
  // the bytes of every stream message (slices and descriptions), and the most that a parent
  // can have on its way to a child at any moment, the largest slice and the largest
  // description, which follows each slice.
  struct PublishedCount {
    uint64_t bytes = 0;
    uint64_t largest_in_flight = 0;
  };
  PublishedCount Published() {
    static const std::regex kLine("publishing (slice|info) ([0-9]+)");
    std::string text = Logs(pub_setup_);
    PublishedCount out;
    uint64_t most[2] = {0, 0};  // description, slice
    for (std::sregex_iterator it(text.begin(), text.end(), kLine), end; it != end; ++it) {
      const uint64_t bytes = std::stoull((*it)[2]);
      out.bytes += bytes;
      uint64_t& m = most[(*it)[1] == "slice"];
      m = std::max(m, bytes);
    }
    out.largest_in_flight = most[0] + most[1];
    return out;
  }

  // A node's log ring.
  static std::string Logs(const NodeSetup& s) {
    testkit::InNamespace in(*s.ns);
    auto r = http::Get(s.Http("/api/logs"), {.timeout = std::chrono::seconds(10)});
    return r ? r->body : "(no log: " + r.error().message() + ")";
  }
  std::string AllLogs() {
    std::string out = "\n--- publisher:\n" + Logs(pub_setup_);
    for (size_t i = 0; i < viewers_.size(); i++) {
      if (!viewers_[i]->polling) continue;
      out += "\n--- viewer " + std::to_string(i) + ":\n" + Logs(viewers_[i]->setup);
    }
    return out;
  }

  // The peer each viewer took its latest slice from, by viewer (-1: the publisher; -2:
  // none seen), from the viewers' own logs.
  std::map<size_t, int> Senders() {
    std::map<std::string, int> index;
    for (size_t i = 0; i < viewers_.size(); i++) index[viewers_[i]->peer_id] = static_cast<int>(i);
    std::map<size_t, int> out;
    static const std::regex kSlice("Received slice from ([1-9A-HJ-NP-Za-km-z]+):");
    for (size_t i = 0; i < viewers_.size(); i++) {
      if (!viewers_[i]->polling) continue;
      std::string text = Logs(viewers_[i]->setup);
      int sender = -2;
      for (std::sregex_iterator it(text.begin(), text.end(), kSlice), end; it != end; ++it) {
        auto f = index.find((*it)[1]);
        sender = f == index.end() ? -1 : f->second;
      }
      out[i] = sender;
    }
    return out;
  }
  // A viewer that others take their slices from, other than those in `besides`.
  std::optional<size_t> Forwarder(const std::vector<size_t>& besides) {
    for (const auto& [viewer, sender] : Senders()) {
      if (sender < 0) continue;
      auto s = static_cast<size_t>(sender);
      if (std::find(besides.begin(), besides.end(), s) == besides.end()) return s;
    }
    return std::nullopt;
  }

  void Kill(size_t i) {
    viewers_[i]->polling = false;
    viewers_[i]->node->Signal(SIGKILL);
  }
  void Pause(size_t i) {
    viewers_[i]->polling = false;
    viewers_[i]->node->Signal(SIGSTOP);
  }
  void Resume(size_t i) {
    viewers_[i]->node->Signal(SIGCONT);
    viewers_[i]->polling = true;
  }

  // Starts viewer i again once it has ended (killed, or interrupted and waited for): the
  // same namespace and folder, its output in a file of its own when the logs are kept. It
  // joins the stream again and its playlist is polled afresh, its window numbers starting
  // over with the new process. Failures name the viewer.
  void Restart(size_t i) {
    auto& v = *viewers_[i];
    v.polling = false;
    v.node.reset();
    const std::string name = "viewer" + std::to_string(i);
    if (v.setup.output) v.setup.output = KeptLog(name + "." + std::to_string(v.starts));
    v.starts++;
    v.node = std::make_unique<Node>(v.setup);
    auto status = v.node->WaitForStatus();
    ASSERT_TRUE(status.is_object()) << "step: " << name << "'s API after its restart\n"
                                    << v.node->log();
    auto r = v.node->Call("StreamStart", {{"stream_id", stream_}});
    ASSERT_TRUE(r.is_object() && r["result"]["ok"] == true)
        << "step: " << name << " joins the stream after its restart\n"
        << r.dump();
    {
      std::lock_guard lock(mu_);
      v.last_n = 0;
    }
    v.polling = true;
  }

  std::vector<Gain> Gains(size_t i) {
    std::lock_guard lock(mu_);
    return viewers_[i]->gains;
  }

  size_t viewers() const { return viewers_.size(); }
  // The bridge every namespace of the fan-out is on, for further members.
  testkit::Lan& lan() { return lan_; }
  // The broadcaster's process, or -1 when none runs.
  pid_t broadcaster_pid() const { return broadcaster_ ? broadcaster_->pid() : -1; }
  Viewer& viewer(size_t i) { return *viewers_[i]; }
  const std::string& stream() const { return stream_; }
  Node& publisher() { return *pub_; }
  const NodeSetup& publisher_setup() const { return pub_setup_; }
  const testkit::NetNamespace& publisher_ns() const { return pub_ns_; }
  relay::dozize::client::testutil::StreamRegistry& registry() { return registry_; }

 private:
  static std::optional<std::filesystem::path> KeptLog(const std::string& name) {
    const char* dir = std::getenv("CORVEX_FANOUT_LOGS");
    if (!dir) return std::nullopt;
    return std::filesystem::path(dir) / (name + ".log");
  }

  void Poll(Viewer& v) {
    const std::string url = v.setup.Http("/stream/" + stream_ + ".m3u8");
    while (!stop_) {
      if (v.polling) {
        auto r = [&] {
          testkit::InNamespace in(*v.ns);
          // The route answers at the first segment, or after 30 s without one.
          return http::Get(url, {.timeout = std::chrono::seconds(40)});
        }();
        const auto at = Clock::now();
        if (r && r->status == 200) {
          std::lock_guard lock(mu_);
          for (const auto& s : ListedSegments(r->body)) {
            if (s.n <= v.last_n) continue;
            v.last_n = s.n;
            v.gains.push_back({at, s.n, s.discontinuity});
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }

  std::filesystem::path root_;
  std::vector<std::string> extra_env_;
  testkit::Lan lan_;
  testkit::NetNamespace dir_ns_, pub_ns_, hostile_ns_;
  std::string dir_ip_, pub_ip_;
  relay::dozize::client::testutil::StreamRegistry registry_;
  std::optional<relay::dozize::client::testutil::FakeDirectory> directory_;
  NodeSetup pub_setup_;
  std::unique_ptr<Node> pub_;
  std::vector<std::unique_ptr<Viewer>> viewers_;
  std::string stream_;
  std::unique_ptr<testkit::ChildProcess> broadcaster_;
  std::unique_ptr<testkit::ChildProcess> hostile_;
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  sync::TaskGroup pollers_;
};

}  // namespace corvex::flarn_test
