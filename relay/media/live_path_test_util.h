// Two relay nodes on 127.0.0.1 wired as the node wires its media server: node A takes a
// broadcast over RTMP and publishes its segments on its own live topic; node B joins A's
// stream and serves it over a real HTTP server, as a player on B's machine reaches it.
// Used by the end-to-end tests and by the live-path benchmark.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "chain/wallet/wallet_test_util.h"
#include "platform/config/reader.h"
#include "platform/http/server.h"
#include "platform/net/tcp.h"
#include "platform/sync/task_group.h"
#include "relay/common/config_defaults.h"
#include "relay/media/download_test_util.h"
#include "relay/media/media_server.h"
#include "relay/media/media_server_test_util.h"

namespace corvex::relay::media::testutil {

// Node A: a media server with its RTMP listener on an ephemeral port, publishing through
// its own live engine (whose router owns A's stream). Its publish events go to `events`
// as "accepted", "segment <bytes>" and "end".
struct PublishingNode {
  PublishingNode() : id(wallet.wallet->GetAddressStr()), engine(id), nw(engine.ps.get(), nullptr) {
    common::InitDefaultConfig(cfg);
    cfg.Set("rtmp.enabled", true);
    cfg.Set("rtmp.listen_address", "127.0.0.1:0");
    auto bus = event::NewEventBus();
    bus->On<event::EventPublishStart>([this](const auto&) { events.Add("accepted"); });
    bus->On<event::EventPublishEnd>([this](const auto&) { events.Add("end"); });
    bus->On<event::EventPublishNewSegment>([this](uint64_t n) {
      events.Add(fmt::format("segment {}", n));
      if (onSegment) onSegment(n);
    });
    MediaServerOptions o;
    o.bus = bus;
    o.config = &cfg;
    ms = MediaServer::NewMediaServer(sync::Context(), &nw, wallet.wallet.get(), wallet.db.get(), o);
    ms->Start();
  }
  ~PublishingNode() { ms.reset(); }
  PublishingNode(const PublishingNode&) = delete;
  PublishingNode& operator=(const PublishingNode&) = delete;

  // rtmp://127.0.0.1:<port>/live/x once the listener is up; empty when it never comes.
  std::string RtmpUrl() {
    for (int i = 0; i < 300 && !ms->uploadMgr().RtmpAddr(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto a = ms->uploadMgr().RtmpAddr();
    return a ? "rtmp://" + a->ToString() + "/live/x" : "";
  }
  // Publishes a stream description named `name` on A's topic, as A does after a segment.
  void SendInfo(const std::string& name) {
    common::proto::StreamMessage m;
    common::proto::StreamInfo info;
    info.name = name;
    m.inner = info;
    nw.LivePublish(id, m.Marshal());
  }

  wallet::testutil::WalletRig wallet;
  std::string id;
  LiveEngine engine;
  EngineLiveNetwork nw;
  config::Reader cfg;
  Recorder events;
  // Called on A's segmenter task once a segment's slices have left; set before the
  // broadcast starts.
  std::function<void(uint64_t bytes)> onSegment;
  std::unique_ptr<MediaServer> ms;
};

// Node B: a media server on its own engine with its HLS routes behind an HTTP server on
// 127.0.0.1. Its download events go to viewer.rec (RecordingBus).
struct ViewingNode {
  ViewingNode()
      : server([this](http::Response& res, const http::Request& req,
                      const http::RequestInfo& info) { rig.router->ServeHTTP(res, req, info); }) {
    auto l = net::TcpListener::Listen({"127.0.0.1", 0});
    EXPECT_TRUE(l) << "step: B's HTTP listener: " << l.error().message();
    if (!l) return;
    port = (*l)->addr().port;
    listener = std::move(*l);
    EXPECT_TRUE(serving.Go([this] { (void)server.Serve(std::move(listener)); }));
  }
  ~ViewingNode() { server.Stop(); }
  ViewingNode(const ViewingNode&) = delete;
  ViewingNode& operator=(const ViewingNode&) = delete;

  // Connects to A, joins A's stream and waits until a description A publishes arrives:
  // the tree from A to B stands. False (with the step) when it does not within `limit`.
  bool Join(PublishingNode& a, std::chrono::seconds limit = std::chrono::seconds(90)) {
    return Join(
        a.id, network::pubsub::testutil::FullAddr(*a.engine.host),
        [&a](const std::string& name) { a.SendInfo(name); }, limit);
  }
  // The same for an A elsewhere (another process): its stream ID, its host's full address,
  // and how to make it publish a description.
  bool Join(const std::string& id, const libp2p::Multiaddr& addr,
            const std::function<void(const std::string&)>& send_info,
            std::chrono::seconds limit = std::chrono::seconds(90)) {
    auto r = rig.viewer.engine.host->Connect(addr);
    if (!r) {
      ADD_FAILURE() << "step: B dialling A: " << r.error().message();
      return false;
    }
    rig.ms->DownloadStart(id);
    auto d = rig.ms->downloadMgr().GetDownloader(id);
    if (!d || !d->Joined()) {
      ADD_FAILURE() << "step: B joining A's stream";
      return false;
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    for (int i = 0; std::chrono::steady_clock::now() < end; i++) {
      send_info(fmt::format("warm-{}", i));
      for (int k = 0; k < 10; k++) {
        if (d->GetStreamInfo().Name.rfind("warm-", 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    ADD_FAILURE() << "step: no description from A reached B";
    return false;
  }
  // B's playlist of stream `id` as its HLS route would serve it; empty before the first
  // segment.
  std::string PlaylistText(const std::string& id) {
    auto d = rig.ms->downloadMgr().GetDownloader(id);
    if (!d) return "";
    auto p = d->GetStreamPlaylist();
    if (!p || !*p) return "";
    return (*p)->Encode();
  }
  std::string PlaylistUrl(const std::string& id) const {
    return fmt::format("http://127.0.0.1:{}/stream/{}.m3u8", port, id);
  }
  // Segments B has reassembled of stream `id` so far.
  size_t Segments(const std::string& id) {
    size_t n = 0;
    for (const auto& l : rig.viewer.rec.Lines()) n += l.rfind("segment " + id + " ", 0) == 0;
    return n;
  }

  MediaRig rig;
  http::Server server;
  std::unique_ptr<net::TcpListener> listener;
  uint16_t port = 0;
  sync::TaskGroup serving;
};

}  // namespace corvex::relay::media::testutil
