// Two ends of one Noise channel over a socket pair, both run by our own handshake, for the
// fuzz targets that play a peer: the target's input goes in at one end as the peer's bytes,
// and our code under test reads at the other.
#pragma once

#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/libp2p/crypto/keys.h"
#include "platform/libp2p/host/noise.h"
#include "platform/libp2p/host/tcp.h"

namespace corvex::fuzz {

struct SecurePair {
  std::unique_ptr<libp2p::host::SecureConn> ours, theirs;
};

// Aborts when our own two ends cannot agree: that is a fault, not an input.
inline SecurePair MakeSecurePair() {
  using libp2p::host::SecureConn;
  using libp2p::host::TcpConn;
  static const auto ours_key =
      *libp2p::crypto::PrivateKey::Generate(libp2p::crypto::KeyType::kEd25519);
  static const auto theirs_key =
      *libp2p::crypto::PrivateKey::Generate(libp2p::crypto::KeyType::kEd25519);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  Expected<std::unique_ptr<SecureConn>> theirs;
  std::thread t([&] {
    theirs =
        SecureConn::Handshake(std::make_unique<TcpConn>(fds[1]), theirs_key, true, std::nullopt);
  });
  auto ours =
      SecureConn::Handshake(std::make_unique<TcpConn>(fds[0]), ours_key, false, std::nullopt);
  t.join();
  if (!ours || !theirs) abort();
  return {std::move(*ours), std::move(*theirs)};
}

}  // namespace corvex::fuzz
