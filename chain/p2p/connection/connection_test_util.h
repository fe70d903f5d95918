// Fixtures for the connection tests: a pair of TCP sockets on 127.0.0.1, key pairs in a
// known role order, a bare frame-layer peer that speaks the wire by hand, and an inbox
// that waits for received messages.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "chain/crypto/keys/keys.h"
#include "chain/p2p/connection/connection.h"
#include "chain/p2p/connection/frame.h"
#include "chain/p2p/connection/handshake.h"
#include "platform/net/tcp.h"
#include "platform/sync/task_group.h"

namespace corvex::p2p::connection {

using namespace std::chrono_literals;

struct SocketPair {
  std::unique_ptr<net::TcpConn> dialed, accepted;
};

inline SocketPair ConnectLoopback() {
  auto l = net::TcpListener::Listen(net::Endpoint{"127.0.0.1", 0});
  EXPECT_TRUE(l) << "listen";
  SocketPair p;
  auto d = net::Dial(sync::Context(), "127.0.0.1", (*l)->addr().port, 30s);
  EXPECT_TRUE(d) << "dial";
  auto a = (*l)->Accept();
  EXPECT_TRUE(a) << "accept";
  p.dialed = std::move(*d);
  p.accepted = std::move(*a);
  return p;
}

// Two key pairs, the first with the smaller public X: it opens the handshake.
struct KeyPairs {
  crypto::PrivateKey lo, hi;
  KeyPairs() {
    auto a = crypto::GenerateKeyPair()->first, b = crypto::GenerateKeyPair()->first;
    if (isInitiator(a.PublicKey().ToBytes(), b.PublicKey().ToBytes())) {
      lo = a, hi = b;
    } else {
      lo = b, hi = a;
    }
  }
};

// The far end of a connection, spoken by hand: its own handshake side and frame layer
// over a bare socket, to see and to forge the exact packets.
// Passes bytes through, and can flip one bit of the next write on its way out.
struct FlipStream final : net::ByteStream {
  net::ByteStream* inner = nullptr;
  std::optional<size_t> flipByte;  // in the next Write

  Expected<size_t> Read(std::span<uint8_t> out) override { return inner->Read(out); }
  Status Write(std::span<const uint8_t> data) override {
    if (!flipByte) return inner->Write(data);
    std::vector<uint8_t> copy(data.begin(), data.end());
    copy.at(*flipByte) ^= 0x10;
    flipByte.reset();
    return inner->Write(copy);
  }
  using net::ByteStream::Write;
  void Close() override { inner->Close(); }
};

struct RawPeer {
  std::unique_ptr<net::TcpConn> conn;
  FlipStream wire;  // the frame layer's stream over conn
  crypto::PrivateKey key;
  std::unique_ptr<RlpxFrameRW> rw;

  // Runs this end's side of the handshake against a peer with static key `other`.
  Status Handshake(const crypto::PublicKey& other) {
    auto own = ecies::ImportECDSA(key.ToBytes());
    if (!own) return Fail(own.error());
    Expected<secrets> s;
    if (isInitiator(key.PublicKey().ToBytes(), other.ToBytes())) {
      s = initiatorEncHandshake(*conn, *own, *importPublicKey(other.ToBytes()));
    } else {
      s = receiverEncHandshake(*conn, *own);
    }
    if (!s) return Fail(s.error());
    wire.inner = conn.get();
    rw = std::move(*RlpxFrameRW::New(&wire, std::move(*s)));
    return {};
  }
};

// A connection on one socket of a pair and a raw peer on the other, handshake done.
struct ConnAndPeer {
  std::unique_ptr<Connection> conn;
  RawPeer peer;
  crypto::PrivateKey connKey;

  explicit ConnAndPeer(ConnectionConfig config = GetDefaultConnectionConfig(),
                       bool conn_dials = true) {
    KeyPairs keys;
    auto sockets = ConnectLoopback();
    connKey = conn_dials ? keys.lo : keys.hi;
    peer.key = conn_dials ? keys.hi : keys.lo;
    conn = Connection::CreateConnection(
        conn_dials ? std::move(sockets.dialed) : std::move(sockets.accepted), config);
    peer.conn = conn_dials ? std::move(sockets.accepted) : std::move(sockets.dialed);
    sync::TaskGroup tasks;
    Status peer_done;
    EXPECT_TRUE(tasks.Go([&] { peer_done = peer.Handshake(connKey.PublicKey()); }));
    auto got = conn->DoEncHandshake(connKey, peer.key.PublicKey());
    tasks.Wait();
    EXPECT_TRUE(got) << "connection's handshake: " << got.error().message();
    EXPECT_TRUE(peer_done) << "peer's handshake: " << peer_done.error().message();
    if (got) EXPECT_EQ(*got, peer.key.PublicKey());
  }
};

// Messages handed to a receive handler, with a wait for the n-th.
class Inbox {
 public:
  Status Add(const types::Message& m) {
    std::lock_guard<std::mutex> lock(mu_);
    got_.push_back(m);
    cv_.notify_all();
    return {};
  }
  // All messages once there are at least n, or what came within 30 s.
  std::vector<types::Message> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return got_.size() >= n; });
    return got_;
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_.size();
  }
  void Install(Connection& c) {
    c.SetMessageParser([](common::ChannelIDEnum ch, std::span<const uint8_t> b) {
      return Expected<types::Message>(
          types::Message{"peer", ch, common::Bytes(std::vector<uint8_t>(b.begin(), b.end()))});
    });
    c.SetReceiveHandler([this](const types::Message& m) { return Add(m); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<types::Message> got_;
};

inline const common::Bytes& ContentOf(const types::Message& m) {
  return *std::any_cast<common::Bytes>(&m.Content);
}

// A message of n bytes that tells its channel and length apart from any other.
inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return b;
}

}  // namespace corvex::p2p::connection
