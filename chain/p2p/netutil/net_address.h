// NetAddress: a peer's reachable endpoint, an IP address and a TCP port, whose text form
// is its identity (two addresses are equal when their texts are), and the routability
// classes of the IP address registries' special-purpose ranges.
//
// Text form: "1.2.3.4:7001"; an IPv6 address in brackets, in the compressed form of
// RFC 5952 ("[2001:db8::1]:7001"). An IPv4 address prints dotted whether it is held in 4
// bytes (as taken from a socket) or in the 16-byte IPv4-mapped form (as parsed from
// text); both forms are the same address for every operation here.
//
// Wire form (RLP): the list [IP as a byte string exactly as held (4 or 16 bytes), Port as
// an unsigned integer]. A receiver takes either IP length.
//
// Port may be changed in place; String recomputes the text from IP and Port each time.
//
// Thread safety: a NetAddress is shared by reference between the peer, the peer table
// and discovery records, and has no lock of its own: const methods may be called from any
// number of threads; IP and Port are set before the address is shared. An owner that
// wants another port for a shared address makes a new address (the peer table does so
// for a peer's port notice), so that every holder of the old one keeps reading it
// unchanged.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chain/rlp/rlp.h"
#include "platform/error/error.h"
#include "platform/net/endpoint.h"
#include "platform/net/tcp.h"

namespace corvex::p2p::netutil {

// How well one address can reach another (ReachabilityTo).
enum Reachability : int {
  Unreachable = 0,
  Default = 1,
  Teredo = 2,
  IPv6Weak = 3,
  IPv4 = 4,
  IPv6Strong = 5,
};

class NetAddress {
 public:
  // 4 or 16 bytes; empty when there is no IP.
  std::vector<uint8_t> IP;
  uint16_t Port = 0;

  // The text form, from the current IP and Port.
  std::string String() const;
  // False unless other holds a NetAddress (by value or pointer) with the same text.
  bool Equals(const std::any& other);
  bool Equals(NetAddress& other) { return String() == other.String(); }
  // Byte-wise order of the text forms.
  bool Less(NetAddress& other) { return String() < other.String(); }

  Expected<std::unique_ptr<net::TcpConn>> Dial();
  Expected<std::unique_ptr<net::TcpConn>> DialTimeout(std::chrono::milliseconds timeout);

  bool Valid() const;
  bool Local() const;
  bool Routable() const;
  bool RFC1918() const;
  bool RFC3849() const;
  bool RFC3927() const;
  bool RFC3964() const;
  bool RFC4193() const;
  bool RFC4380() const;
  bool RFC4843() const;
  bool RFC4862() const;
  bool RFC6052() const;
  bool RFC6145() const;
  Reachability ReachabilityTo(const NetAddress& o) const;

  // The IPv4 bytes of an IPv4 address in either form; empty for any other.
  std::span<const uint8_t> To4() const;
};
CORVEX_RLP_RECORD(NetAddress, "netutil.NetAddress", IP, Port);

// The IP kept as given.
std::shared_ptr<NetAddress> NewNetAddressIPPort(std::span<const uint8_t> ip, uint16_t port);
// "host:port" (an IPv6 host in brackets); a host that is no IP literal is resolved and
// its first address taken; an empty host gives an address without IP.
Expected<std::shared_ptr<NetAddress>> NewNetAddressString(std::string_view addr);
// Every entry, or "Error in address <entry>: <why>" for the first that fails.
Expected<std::vector<std::shared_ptr<NetAddress>>> NewNetAddressStrings(
    const std::vector<std::string>& addrs);
// A socket's endpoint, with its port replaced when enforcedPort is 0 or more.
std::shared_ptr<NetAddress> NewNetAddressWithEnforcedPort(const net::Endpoint& addr,
                                                          int enforcedPort);

}  // namespace corvex::p2p::netutil
