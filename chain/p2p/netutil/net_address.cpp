/*
 * Represents a peer address as raw IP bytes plus a port, and decides what kind of address it is
 * and how well one can reach another. IPv4 may be held in 4 bytes or in the 16-byte mapped form,
 * and the classification and text code goes through Four so that both behave alike. The range
 * tests compare prefixes against the constant table; Valid, Local and Routable combine them, and
 * ReachabilityTo builds on Routable. The constructors take text, raw bytes or a socket endpoint
 * and meet in NewNetAddressIPPort.
 */
#include "chain/p2p/netutil/net_address.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "platform/libp2p/multiaddr_values.h"
#include "platform/net/host_port.h"

namespace corvex::p2p::netutil {

namespace {

// A special-purpose range: its first bytes and the prefix length in bits.
struct Net {
  // Filled from the front, with unnamed bytes zero; an IPv4 range uses only the first four.
  std::array<uint8_t, 16> base;
  int bits;
  bool v4;
};

// Two bytes are enough because no IPv4 prefix in the table is longer than 16 bits.
constexpr Net V4(uint8_t a, uint8_t b, int bits) { return Net{{a, b}, bits, true}; }
constexpr Net V6(std::array<uint8_t, 16> base, int bits) { return Net{base, bits, false}; }

constexpr Net rfc1918_10 = V4(10, 0, 8);
constexpr Net rfc1918_192 = V4(192, 168, 16);
constexpr Net rfc1918_172 = V4(172, 16, 12);
constexpr Net rfc3927 = V4(169, 254, 16);
constexpr Net zero4 = V4(0, 0, 8);
constexpr Net rfc3849 = V6({0x20, 0x01, 0x0D, 0xB8}, 32);
constexpr Net rfc3964 = V6({0x20, 0x02}, 16);
constexpr Net rfc4193 = V6({0xFC}, 7);
constexpr Net rfc4380 = V6({0x20, 0x01}, 32);
// 28 bits end inside the fourth byte, so this covers 2001:10 to 2001:1f and stays clear of the
// 2001:0::/32 range above.
constexpr Net rfc4843 = V6({0x20, 0x01, 0x00, 0x10}, 28);
constexpr Net rfc4862 = V6({0xFE, 0x80}, 64);
constexpr Net rfc6052 = V6({0x00, 0x64, 0xFF, 0x9B}, 96);
// The FF bytes sit at 8 and 9, whereas the mapped IPv4 form has them at 10 and 11, so these
// addresses are not taken for IPv4 by Four.
constexpr Net rfc6145 = V6({0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96);

bool PrefixMatch(std::span<const uint8_t> ip, const Net& n) {
  int bits = n.bits;
  for (size_t i = 0; bits > 0; i++, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((ip[i] & mask) != (n.base[i] & mask)) return false;
  }
  return true;
}

// The IPv4 bytes of either form; empty for anything else.
std::span<const uint8_t> Four(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return ip;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (ip.size() == 16 && std::memcmp(ip.data(), kMapped, 12) == 0) {
    return std::span<const uint8_t>(ip).subspan(12);
  }
  return {};
}

// An IPv4 range matches both forms of an address. An IPv6 range never matches a mapped IPv4
// address, so each address is tested in one family only.
bool In(const std::vector<uint8_t>& ip, const Net& n) {
  auto four = Four(ip);
  if (n.v4) return !four.empty() && PrefixMatch(four, n);
  return ip.size() == 16 && four.empty() && PrefixMatch(ip, n);
}

std::vector<uint8_t> Mapped(std::span<const uint8_t> four) {
  std::vector<uint8_t> ip(16, 0);
  ip[10] = ip[11] = 0xFF;
  std::copy(four.begin(), four.end(), ip.begin() + 12);
  return ip;
}

// Junk and overflow get different errors. "80x" stops before the end and is invalid syntax;
// "70000" parses but exceeds 0xFFFF; a number too big even for 64 bits consumes all its digits, so
// it passes the first check and is reported as out of range by the second.
Expected<uint16_t> ParsePort(const std::string& s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size()) {
    return Fail(fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", s));
  }
  if (ec == std::errc::result_out_of_range || v > 0xFFFF) {
    return Fail(fmt::format("strconv.ParseUint: parsing \"{}\": value out of range", s));
  }
  return static_cast<uint16_t>(v);
}

// A literal IP: IPv4 in the 16-byte mapped form, as text parsing gives it.
std::optional<std::vector<uint8_t>> ParseLiteral(std::string_view host) {
  if (auto v4 = libp2p::maddr::ParseIp4(host)) return Mapped(*v4);
  if (auto v6 = libp2p::maddr::ParseIp6(host)) return std::vector<uint8_t>(v6->begin(), v6->end());
  return std::nullopt;
}

// The first address the system resolver gives for a name.
Expected<std::vector<uint8_t>> Resolve(const std::string& host) {
  addrinfo hints{};
  // With a socket type set, the resolver doesn't repeat each address once per type. The family
  // stays unspecified, so either IPv4 or IPv6 may come first.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    return Fail(fmt::format("lookup {}: {}", host, rc != 0 ? gai_strerror(rc) : "no such host"));
  }
  std::vector<uint8_t> ip;
  // Stops at the first IPv4 or IPv6 entry. The bytes are copied into ip, so the list can be freed
  // before the result is checked.
  for (addrinfo* a = res; a && ip.empty(); a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* s = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      ip = Mapped(std::span(reinterpret_cast<const uint8_t*>(&s->sin_addr), 4));
    } else if (a->ai_family == AF_INET6) {
      const auto* s = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&s->sin6_addr);
      ip.assign(b, b + 16);
    }
  }
  freeaddrinfo(res);
  if (ip.empty()) return Fail(fmt::format("lookup {}: no such host", host));
  return ip;
}

}  // namespace

std::span<const uint8_t> NetAddress::To4() const { return Four(IP); }

// An IPv6 text is bracketed to keep its colons apart from the port: "[::1]:80". An address without
// bytes prints as "<nil>", and an odd length as "?" followed by hex digits. Equals and DialTimeout
// rely on this text.
std::string NetAddress::String() const {
  std::string ip;
  auto four = To4();
  if (IP.empty()) {
    ip = "<nil>";
  } else if (!four.empty()) {
    ip = libp2p::maddr::FormatIp4(four);
  } else if (IP.size() == 16) {
    ip = libp2p::maddr::FormatIp6(IP);
  } else {
    ip = "?";
    for (uint8_t b : IP) ip += fmt::format("{:02x}", b);
  }
  return ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, Port)
                                           : fmt::format("{}:{}", ip, Port);
}

// Accepts a raw or a shared pointer to a NetAddress; any other content, or a null pointer, is
// unequal. Comparing the texts makes the 4-byte and the mapped form of one IPv4 address equal.
bool NetAddress::Equals(const std::any& other) {
  NetAddress* o = nullptr;
  if (auto* p = std::any_cast<NetAddress*>(&other)) o = *p;
  if (auto* p = std::any_cast<std::shared_ptr<NetAddress>>(&other)) o = p->get();
  if (!o) return false;
  return String() == o->String();
}

Expected<std::unique_ptr<net::TcpConn>> NetAddress::Dial() {
  // No time limit of our own: the system's connect timeout applies.
  return DialTimeout(std::chrono::hours(24));
}

Expected<std::unique_ptr<net::TcpConn>> NetAddress::DialTimeout(std::chrono::milliseconds timeout) {
  // Splitting the text again gives the host without brackets, as dialing takes host and port
  // separately.
  auto hp = net::SplitHostPortText(String());
  if (!hp) return Fail(hp.error());
  return net::Dial(sync::Context(), hp->first, Port, timeout);
}

// Rejects a missing address, the all-zero one in either family, IPv4 broadcast and the
// 2001:db8::/32 documentation range. The port plays no part.
bool NetAddress::Valid() const {
  if (IP.empty()) return false;
  auto four = To4();
  bool unspecified =
      !four.empty()
          ? std::all_of(four.begin(), four.end(), [](uint8_t b) { return b == 0; })
          : IP.size() == 16 && std::all_of(IP.begin(), IP.end(), [](uint8_t b) { return b == 0; });
  bool broadcast =
      !four.empty() && std::all_of(four.begin(), four.end(), [](uint8_t b) { return b == 0xFF; });
  return !(unspecified || RFC3849() || broadcast);
}

bool NetAddress::Local() const {
  auto four = To4();
  bool loopback =
      !four.empty() ? four[0] == 127
                    : IP.size() == 16 &&
                          std::all_of(IP.begin(), IP.end() - 1, [](uint8_t b) { return b == 0; }) &&
                          IP[15] == 1;
  return loopback || In(IP, zero4);
}

// Tunnel and translation ranges such as 2002::/16 are not excluded; ReachabilityTo grades them
// instead.
bool NetAddress::Routable() const {
  return Valid() && !(RFC1918() || RFC3927() || RFC4862() || RFC4193() || RFC4843() || Local());
}

bool NetAddress::RFC1918() const {
  return In(IP, rfc1918_10) || In(IP, rfc1918_192) || In(IP, rfc1918_172);
}
bool NetAddress::RFC3849() const { return In(IP, rfc3849); }
bool NetAddress::RFC3927() const { return In(IP, rfc3927); }
bool NetAddress::RFC3964() const { return In(IP, rfc3964); }
bool NetAddress::RFC4193() const { return In(IP, rfc4193); }
bool NetAddress::RFC4380() const { return In(IP, rfc4380); }
bool NetAddress::RFC4843() const { return In(IP, rfc4843); }
bool NetAddress::RFC4862() const { return In(IP, rfc4862); }
bool NetAddress::RFC6052() const { return In(IP, rfc6052); }
bool NetAddress::RFC6145() const { return In(IP, rfc6145); }

// Rates the path from this address to o, and isn't symmetric: an unroutable source gives
// Unreachable, an unroutable target only Default. A source in 2001:0::/32 is handled first,
// because it would otherwise pass for ordinary IPv6. An IPv4 source reaches only routable IPv4.
// Any other IPv6 source gets IPv6Strong unless the target is Teredo, IPv4 or in a tunnel range; a
// 2002::/16 target, for example, gives IPv6Weak.
Reachability NetAddress::ReachabilityTo(const NetAddress& o) const {
  if (!Routable()) return Unreachable;
  const bool o_v4 = !o.To4().empty();
  if (RFC4380()) {
    if (!o.Routable()) return Default;
    if (o.RFC4380()) return Teredo;
    if (o_v4) return IPv4;
    return IPv6Weak;
  }
  if (!To4().empty()) return o.Routable() && o_v4 ? IPv4 : Default;
  const bool tunnelled = o.RFC3964() || o.RFC6052() || o.RFC6145();
  if (!o.Routable()) return Default;
  if (o.RFC4380()) return Teredo;
  if (o_v4) return IPv4;
  if (tunnelled) return IPv6Weak;
  return IPv6Strong;
}

std::shared_ptr<NetAddress> NewNetAddressIPPort(std::span<const uint8_t> ip, uint16_t port) {
  auto na = std::make_shared<NetAddress>();
  na->IP.assign(ip.begin(), ip.end());
  na->Port = port;
  na->String();
  return na;
}

// A literal is tried first so that numeric addresses need no lookup, which can block. An empty
// host, as in ":80", is not an error: it leaves IP empty, and Valid then returns false. The port
// is parsed last, so a bad port after a host name is reported only once the name has resolved.
Expected<std::shared_ptr<NetAddress>> NewNetAddressString(std::string_view addr) {
  auto hp = net::SplitHostPortText(addr);
  if (!hp) return Fail(hp.error());
  std::vector<uint8_t> ip;
  if (auto lit = ParseLiteral(hp->first)) {
    ip = std::move(*lit);
  } else if (!hp->first.empty()) {
    auto r = Resolve(hp->first);
    if (!r) return Fail(r.error());
    ip = std::move(*r);
  }
  auto port = ParsePort(hp->second);
  if (!port) return Fail(port.error());
  return NewNetAddressIPPort(ip, *port);
}

// All or nothing: the first bad entry ends the work and its text is put into the error. On success
// the order matches the input, duplicates included.
Expected<std::vector<std::shared_ptr<NetAddress>>> NewNetAddressStrings(
    const std::vector<std::string>& addrs) {
  std::vector<std::shared_ptr<NetAddress>> out;
  for (const auto& a : addrs) {
    auto na = NewNetAddressString(a);
    if (!na) return Fail(fmt::format("Error in address {}: {}", a, na.error().message()));
    out.push_back(std::move(*na));
  }
  return out;
}

// A negative enforcedPort keeps the endpoint's own port, while 0 is a real override. An endpoint
// whose text is no IP literal yields an address with empty IP rather than an error, so callers
// need Valid to notice it.
std::shared_ptr<NetAddress> NewNetAddressWithEnforcedPort(const net::Endpoint& addr,
                                                          int enforcedPort) {
  std::vector<uint8_t> ip;
  if (auto v4 = libp2p::maddr::ParseIp4(addr.ip)) {
    ip.assign(v4->begin(), v4->end());  // a socket's IPv4 comes in 4 bytes
  } else if (auto v6 = libp2p::maddr::ParseIp6(addr.ip)) {
    ip.assign(v6->begin(), v6->end());
  }
  uint16_t port = enforcedPort >= 0 ? static_cast<uint16_t>(enforcedPort) : addr.port;
  return NewNetAddressIPPort(ip, port);
}

}  // namespace corvex::p2p::netutil
