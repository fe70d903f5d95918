// A media server over a real wallet and LevelDB store in a temporary folder, on a viewer
// node's live engine, and requests sent straight to its HLS router.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "chain/wallet/wallet_test_util.h"
#include "relay/media/download_test_util.h"
#include "relay/media/media_server.h"

namespace corvex::relay::media::testutil {

struct MediaRig {
  explicit MediaRig(MediaServerOptions options = {}) {
    if (!options.bus) options.bus = RecordingBus(&viewer.rec);
    ms = MediaServer::NewMediaServer(viewer.ctx, &viewer.nw, wallet.wallet.get(), wallet.db.get(),
                                     std::move(options));
    ms->Start();
    router = ms->HandleHLSPlay();
  }
  ~MediaRig() { ms.reset(); }

  http::Response Get(const std::string& target) {
    http::Request req{boost::beast::http::verb::get, target, 11};
    http::Response res{boost::beast::http::status::ok, 11};
    router->ServeHTTP(res, req, http::RequestInfo{"127.0.0.1:1", {}});
    return res;
  }

  wallet::testutil::WalletRig wallet;
  Viewer viewer;
  std::unique_ptr<MediaServer> ms;
  std::shared_ptr<http::Router> router;
};

}  // namespace corvex::relay::media::testutil
