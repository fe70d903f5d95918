// The relay node's HLS routes as a local player reaches them: the input is the bytes a
// client sends on one connection to the node's HTTP server (requests one after another,
// kept alive or not), answered through the loopback guard and the media server's router
// as "/stream/" is mounted in the node. Joins of a stream are refused by the network, so
// a request with a well-formed stream ID gets as far as the registry and the join's
// failure; the windows' own lookups are the stream layer's targets. Nothing may crash,
// and every connection ends with the server's answers.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "chain/store/backend/ldb.h"
#include "chain/wallet/wallet.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/net/tcp.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"
#include "platform/testkit/testkit.h"
#include "relay/common/logger.h"
#include "relay/media/media_server.h"
#include "relay/web/guard.h"

namespace {

using namespace corvex;

class RefusingNetwork : public relay::media::LiveNetwork {
 public:
  void LivePublish(const std::string&, std::span<const uint8_t>) override {}
  Expected<std::shared_ptr<relay::network::pubsub::Subscription>> RevaDidscribe(
      const std::string&) override {
    return Fail("fuzz: no live network");
  }
  void LiveLeave(const std::string&) override {}
};

// The node's HTTP server with the HLS routes behind the guard, on 127.0.0.1, and the
// wallet and store the media server names its own stream from; made once.
struct Node {
  explicit Node(const std::string& dir) {
    relay::common::SetConsoleEnabled(false);
    auto d = backend::LDBDatabase::New(dir + "/main", dir + "/ref", 16, 16);
    if (!d) __builtin_trap();
    db = std::move(*d);
    wallet = std::make_unique<wallet::Wallet>(db.get());
    relay::media::MediaServerOptions o;
    o.hlsTimeout = std::chrono::milliseconds(0);
    o.bus = relay::event::NewEventBus();
    media = relay::media::MediaServer::NewMediaServer(sync::Context::Background(), &network,
                                                      wallet.get(), db.get(), o);
    auto hls = media->HandleHLSPlay();
    server = std::make_unique<http::Server>(relay::web::CorsMiddleware(
        [hls](http::Response& res, const http::Request& req, const http::RequestInfo& info) {
          std::string_view t(req.target().data(), req.target().size());
          if (!t.starts_with("/stream/")) return http::NotFound(res);
          hls->ServeHTTP(res, req, info);
        }));
    auto l = net::TcpListener::Listen({"127.0.0.1", 0});
    if (!l) __builtin_trap();
    port = (*l)->addr().port;
    listener = std::move(*l);
    if (!tasks.Go([this] { (void)server->Serve(std::move(listener)); })) __builtin_trap();
  }

  RefusingNetwork network;
  std::unique_ptr<backend::LDBDatabase> db;
  std::unique_ptr<wallet::Wallet> wallet;
  std::unique_ptr<relay::media::MediaServer> media;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<net::TcpListener> listener;
  uint16_t port = 0;
  sync::TaskGroup tasks;
};

// The node, made on first use in a folder removed when the process ends; it lives until
// then, when its server's threads are joined (a thread never joined is a leak to the
// thread sanitizer).
Node* TheNode() {
  static testkit::TempDir dir;
  static Node* node = [] {
    auto* n = new Node(dir.str());
    std::atexit([] {
      TheNode()->server->Stop();
      TheNode()->tasks.Wait();
    });
    return n;
  }();
  return node;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Node* node = TheNode();
  auto c =
      net::Dial(sync::Context::Background(), "127.0.0.1", node->port, std::chrono::seconds(30));
  if (!c) __builtin_trap();
  if (!(*c)->Write(std::span<const uint8_t>(data, size))) return 0;
  (void)(*c)->CloseWrite();
  uint8_t buf[65536];
  for (;;) {
    auto n = (*c)->Read(buf);
    if (!n || *n == 0) break;
  }
  return 0;
}
