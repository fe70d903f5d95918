// Helpers for the Network's tests: the node identity, a configuration on 127.0.0.1 with an
// ephemeral port, a NAT manager that finds no gateway (nothing leaves the machine), a
// bootstrap address nobody answers, and the counts of threads and open files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "platform/config/reader.h"
#include "platform/libp2p/crypto/keys.h"
#include "platform/libp2p/nat/nat_manager.h"
#include "platform/libp2p/peer_id.h"
#include "platform/net/tcp.h"
#include "platform/testkit/sanitized.h"
#include "relay/common/config_defaults.h"
#include "relay/common/global.h"
#ifdef CORVEX_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace corvex::relay::network::testutil {

// A sanitizer starts its symbolizer (a process spoken to through two pipes) the first time it
// names a place in the code, and keeps it. Starting it now keeps those pipes out of a count
// of open files taken later.
inline void StartSanitizerSymbolizer() {
#ifdef CORVEX_SANITIZED
  char buf[256];
  __sanitizer_symbolize_pc(reinterpret_cast<void*>(&StartSanitizerSymbolizer), "%F", buf,
                           sizeof buf);
#endif
}

// The node's identity key in G(), made once per process.
inline void EnsureIdentity(libp2p::crypto::KeyType t = libp2p::crypto::KeyType::kEd25519) {
  static std::once_flag once;
  std::call_once(once, [t] { common::G().PrivKey = *libp2p::crypto::PrivateKey::Generate(t); });
}

inline libp2p::nat::NatOptions NoGateway() {
  libp2p::nat::NatOptions o;
  o.discover = [](const sync::Context&) -> Expected<std::unique_ptr<corvex::nat::Gateway>> {
    return Fail("no gateway in tests");
  };
  return o;
}

inline std::string RandomPeerId() {
  return libp2p::PeerId::FromPublicKey(
             libp2p::crypto::PrivateKey::Generate(libp2p::crypto::KeyType::kEd25519)->public_key())
      .ToString();
}

// A port on 127.0.0.1 that was free a moment ago and has no listener now.
inline uint16_t ClosedPort() {
  auto l = net::TcpListener::Listen(net::Endpoint{"127.0.0.1", 0});
  EXPECT_TRUE(l);
  return l ? (*l)->addr().port : 1;
}

// A bootstrap list of one peer that cannot be reached.
inline std::string DeadBootstrap() {
  return "/ip4/127.0.0.1/tcp/" + std::to_string(ClosedPort()) + "/p2p/" + RandomPeerId();
}

// The relay node's defaults, with an ephemeral listen port and the given bootstrap list.
inline void Configure(config::Reader& cfg, const std::string& bootstrap, bool dht_server = false) {
  common::InitDefaultConfig(cfg);
  cfg.Set("network.port", "0");
  cfg.Set("network.bootstrap_peers", bootstrap);
  cfg.Set("network.dht_server", dht_server);
  cfg.Set("remote_dozize", false);
}

struct ResourceCounts {
  size_t threads = 0, files = 0;
  friend bool operator==(const ResourceCounts&, const ResourceCounts&) = default;
};

// What each open file descriptor of the process refers to, for a message.
inline std::string OpenFiles() {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    out += e.path().filename().string() + "=" + (ec ? "?" : target.string()) + " ";
  }
  return out;
}

inline ResourceCounts CountResources() {
  ResourceCounts c;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    c.threads++;
  }
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    c.files++;
  }
  return c;
}

}  // namespace corvex::relay::network::testutil
