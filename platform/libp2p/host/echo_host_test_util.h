// A started host on 127.0.0.1 that echoes every stream of kEcho back to its opener, for
// the host's own tests and the interop tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/libp2p/host/host.h"

namespace corvex::libp2p::host::testutil {

inline constexpr char kEcho[] = "/corvex/echo/1.0.0";

// log receives the host's log lines when set.
inline std::unique_ptr<Host> MakeEchoHost(crypto::KeyType t = crypto::KeyType::kEd25519,
                                          std::function<void(const std::string&)> log = {}) {
  HostOptions o{*crypto::PrivateKey::Generate(t), {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")}};
  if (log) o.log = std::move(log);
  auto h = std::make_unique<Host>(std::move(o));
  EXPECT_TRUE(h->Start());
  h->SetStreamHandler(kEcho, [](std::shared_ptr<YamuxStream> s, const PeerId&) {
    std::vector<uint8_t> buf(65536);
    while (true) {
      auto n = s->Read(buf);
      if (!n || *n == 0) break;
      if (!s->Write({buf.data(), *n})) break;
    }
    (void)s->CloseWrite();
  });
  return h;
}

}  // namespace corvex::libp2p::host::testutil
