/*
 * Times 32 random bytes out and back for a round trip, and answers the same exchange from the
 * other side until a read or write fails.
 */
#include "platform/libp2p/host/ping.h"

#include <openssl/rand.h>

#include <cstring>

namespace corvex::libp2p::host {

Expected<std::chrono::nanoseconds> PingOnce(net::ByteStream& s) {
  uint8_t out[kPingSize], in[kPingSize];
  RAND_bytes(out, sizeof out);
  auto start = std::chrono::steady_clock::now();
  if (auto st = s.Write(std::span<const uint8_t>(out)); !st) return Fail(st.error());
  if (auto st = s.ReadFull(in); !st) return Fail(st.error());
  auto rtt = std::chrono::steady_clock::now() - start;
  if (memcmp(in, out, sizeof in) != 0) return Fail(Error("libp2p: ping echo differs"));
  return rtt;
}

bool ServePing(net::ByteStream& s, std::atomic<int>& open) {
  // fetch_add returns the count before this stream, so with a limit of 2 the third stream sees 2,
  // takes its increment back and is refused.
  if (open.fetch_add(1) >= kMaxInboundPings) {
    open--;
    return false;
  }
  uint8_t buf[kPingSize];
  while (true) {
    auto st = s.ReadFull(buf);
    if (!st || !s.Write(std::span<const uint8_t>(buf))) break;
  }
  open--;
  return true;
}

}  // namespace corvex::libp2p::host
