// A started host on 127.0.0.1 that echoes every stream of kEcho back to its opener, for
// the host's own tests and the interop tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/libp2p/host/host.h"
#include "platform/testkit/testkit.h"

namespace corvex::libp2p::host::testutil {

inline constexpr char kEcho[] = "/corvex/echo/1.0.0";

// The id of a fresh Ed25519 key, for a peer the test only names.
inline PeerId NewPeerId() {
  return PeerId::FromPublicKey(
      crypto::PrivateKey::Generate(crypto::KeyType::kEd25519)->public_key());
}

// Log lines of a host, for tests that expect one.
struct LogSink {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> Fn() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    };
  }
  bool Has(const std::string& part) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// One ping that gives up after `limit` (the host's own ping waits as long as it takes).
inline Expected<std::chrono::nanoseconds> PingWithin(
    Host& from, const PeerId& to, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto [ctx, cancel] = sync::WithTimeout(sync::Context(), limit);
  auto rtt = from.Ping(to, ctx);
  cancel();
  return rtt;
}

using testkit::Eventually;

// The options of an echo host: a fresh key of type t, listening on 127.0.0.1.
inline HostOptions EchoHostOptions(crypto::KeyType t = crypto::KeyType::kEd25519) {
  return HostOptions{*crypto::PrivateKey::Generate(t), {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")}};
}

// A started echo host made with `o`.
inline std::unique_ptr<Host> MakeEchoHost(HostOptions o) {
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

// log receives the host's log lines when set.
inline std::unique_ptr<Host> MakeEchoHost(crypto::KeyType t = crypto::KeyType::kEd25519,
                                          std::function<void(const std::string&)> log = {}) {
  HostOptions o = EchoHostOptions(t);
  if (log) o.log = std::move(log);
  return MakeEchoHost(std::move(o));
}

}  // namespace corvex::libp2p::host::testutil
