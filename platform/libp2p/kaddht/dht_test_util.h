// Hosts with a DHT on 127.0.0.1, for the DHT's and discovery's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/libp2p/host/echo_host_test_util.h"
#include "platform/libp2p/host/host.h"
#include "platform/libp2p/kaddht/dht.h"

namespace corvex::libp2p::kaddht::testutil {

using host::testutil::Eventually;

struct Node {
  host::testutil::LogSink log;
  std::unique_ptr<host::Host> host;
  std::unique_ptr<Dht> dht;

  const PeerId& id() const { return host->id(); }
  Multiaddr P2pAddr() const {
    return *Multiaddr::Parse(host->Addrs()[0].ToString() + "/p2p/" + id().ToString());
  }
  AddrInfo Info() const { return {id(), host->Addrs()}; }
};

// A started host, and a started DHT on it unless `with_dht` is false.
inline std::unique_ptr<Node> MakeNode(Mode mode, DhtOptions o = {}, bool with_dht = true) {
  auto n = std::make_unique<Node>();
  host::HostOptions ho{*crypto::PrivateKey::Generate(crypto::KeyType::kEd25519),
                       {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")}};
  ho.log = n->log.Fn();
  n->host = std::make_unique<host::Host>(std::move(ho));
  EXPECT_TRUE(n->host->Start());
  if (with_dht) {
    o.mode = mode;
    if (!o.log) o.log = n->log.Fn();
    n->dht = std::make_unique<Dht>(*n->host, std::move(o));
    EXPECT_TRUE(n->dht->Start());
  }
  return n;
}

// Connects and waits for both identifies, so the DHTs have heard of each other.
inline void Connect(Node& from, Node& to) {
  auto r = from.host->Connect(to.P2pAddr());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(from.host->WaitIdentified(to.id(), std::chrono::seconds(30)));
  ASSERT_TRUE(Eventually([&] { return to.host->Connected(from.id()); }));
  ASSERT_TRUE(to.host->WaitIdentified(from.id(), std::chrono::seconds(30)));
}

// A context that ends after `s`, for one step of a test.
struct Deadline {
  explicit Deadline(std::chrono::seconds s) {
    std::tie(ctx, cancel) = sync::WithTimeout(sync::Context(), s);
  }
  ~Deadline() { cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  sync::Context ctx;
  sync::CancelFunc cancel;
};

}  // namespace corvex::libp2p::kaddht::testutil
