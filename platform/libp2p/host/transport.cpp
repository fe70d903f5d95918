/*
 * Converts between multiaddrs and what the socket layer takes: host text, a port and an address
 * family. Dialling and listening both pass through TargetOf first, so an address that is not TCP
 * fails before a socket call is made. Its errors go back unchanged, while those of the socket
 * layer are wrapped with a prefix. ToMultiaddr goes the other way, by formatting an endpoint as
 * text and parsing it.
 */
#include "platform/libp2p/host/transport.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <string>

namespace corvex::libp2p::host {

namespace {

// Host text and port of a TCP multiaddr, and the address family it asks for (AF_UNSPEC for dns).
struct Target {
  std::string host;
  uint16_t port = 0;
  int family = AF_UNSPEC;
};

Expected<Target> TargetOf(const Multiaddr& addr) {
  auto c = addr.Components();
  // Only the first two components are looked at, so whatever follows the tcp part has no effect
  // here.
  if (c.size() < 2 || c[1].code != proto::kTcp) {
    return Fail(Error("libp2p: not a TCP address: " + addr.ToString()));
  }
  Target t;
  // The port is in network byte order, high byte first: bytes 15 and 161 give 15 * 256 + 161 =
  // 4001.
  t.port = static_cast<uint16_t>(c[1].value[0] << 8 | c[1].value[1]);
  switch (c[0].code) {
    case proto::kIp4: {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, c[0].value.data(), buf, sizeof buf);
      t.host = buf;
      t.family = AF_INET;
      break;
    }
    case proto::kIp6: {
      char buf[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, c[0].value.data(), buf, sizeof buf);
      t.host = buf;
      t.family = AF_INET6;
      break;
    }
    case proto::kDns:
    case proto::kDns4:
    case proto::kDns6:
      // The name is copied by its length, so it needs no terminating zero.
      t.host.assign(reinterpret_cast<const char*>(c[0].value.data()), c[0].value.size());
      t.family = c[0].code == proto::kDns4   ? AF_INET
                 : c[0].code == proto::kDns6 ? AF_INET6
                                             : AF_UNSPEC;
      break;
    default:
      return Fail(Error("libp2p: not a TCP address: " + addr.ToString()));
  }
  return t;
}

// The socket layer's errors with the host's prefix; the sentinel stays findable with Is.
Error Prefixed(const Error& e) { return Error::Wrap(e, "libp2p: " + e.message()); }

}  // namespace

Expected<std::unique_ptr<net::TcpConn>> DialTcp(const Multiaddr& addr,
                                                std::chrono::milliseconds timeout,
                                                const sync::Context& ctx) {
  auto t = TargetOf(addr);
  if (!t) return Fail(t.error());
  auto c = net::Dial(ctx, t->host, t->port, timeout, t->family);
  if (!c) return Fail(Prefixed(c.error()));
  return c;
}

Expected<std::unique_ptr<net::TcpListener>> ListenTcp(const Multiaddr& addr) {
  auto t = TargetOf(addr);
  if (!t) return Fail(t.error());
  if (t->family == AF_UNSPEC) return Fail(Error("libp2p: listen needs an ip4 or ip6 address"));
  auto l = net::TcpListener::Listen(net::Endpoint{t->host, t->port});
  if (!l) return Fail(Prefixed(l.error()));
  return l;
}

Multiaddr ToMultiaddr(const net::Endpoint& e) {
  auto m = Multiaddr::Parse(fmt::format("/{}/{}/tcp/{}", e.is_v6() ? "ip6" : "ip4", e.ip, e.port));
  // The return type cannot carry an error, so an endpoint whose text does not parse becomes the
  // unspecified IPv4 address with port 0.
  if (!m) return *Multiaddr::Parse("/ip4/0.0.0.0/tcp/0");
  return *m;
}

}  // namespace corvex::libp2p::host
