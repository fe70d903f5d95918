// Two ends of one Noise channel over a socket pair, for the fuzz targets that play a peer: the
// target's input goes in at one end as the peer's bytes, and our code under test reads at the
// other.
#pragma once

#include <sys/socket.h>

#include <cstdlib>
#include <memory>

#include "platform/libp2p/host/noise.h"
#include "platform/net/tcp.h"

namespace corvex::fuzz {

struct SecurePair {
  std::unique_ptr<libp2p::host::SecureConn> ours, theirs;
};

// Keys fixed for the pair: the handshake is fuzzed on its own, and each input needs a
// fresh channel, which a real handshake per input would make a hundred times slower.
inline SecurePair MakeSecurePair() {
  using libp2p::host::SecureConn;
  using net::TcpConn;
  static constexpr uint8_t kOne[32] = {1}, kTwo[32] = {2};
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  return {SecureConn::FromKeys(std::make_unique<TcpConn>(fds[0]), kOne, kTwo),
          SecureConn::FromKeys(std::make_unique<TcpConn>(fds[1]), kTwo, kOne)};
}

}  // namespace corvex::fuzz
