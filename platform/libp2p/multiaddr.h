// Multiaddr: a self-describing network address, a sequence of components read left to right.
//   text:   (/<name>[/<value>])+        e.g. /ip4/127.0.0.1/tcp/4001/p2p/12D3KooW…
//   binary: (<code uvarint> <value>)+   fixed-size values raw (ip4 4 bytes, ip6 16, ports 2 BE),
//           variable-size values as uvarint length ‖ bytes (dns names, zones, paths, peer IDs).
//
// Known protocols (code, name, value): ip4 0x04, tcp 0x06 port, udp 0x0111 port, ip6 0x29,
// ip6zone 0x2a, dns 0x35, dns4 0x36, dns6 0x37, dnsaddr 0x38 (names), unix 0x0190 (one
// percent-encoded path segment), p2p 0x01a5 (peer ID; "ipfs" is read as p2p), and without a
// value: p2p-circuit 0x0122, tls 0x01c0, noise 0x01c6, quic 0x01cc, quic-v1 0x01cd, ws 0x01dd,
// wss 0x01de. A component of any other code is refused: its size cannot be known.
//
// Text is read the way the other peers read it: empty segments are skipped (so "//" and a
// trailing "/" do nothing), names are lower case. An address with no component is refused.
// The binary form is canonical, and ToString prints one text for it (ip6 compressed as RFC 5952
// says, p2p as base58btc).
//
// Thread safety: Multiaddr is a value; const methods may be called from any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/libp2p/peer_id.h"

namespace corvex::libp2p {

extern const Error kErrMultiaddr;  // kind of "multiaddr: ..."

namespace proto {
inline constexpr uint64_t kIp4 = 0x04;
inline constexpr uint64_t kTcp = 0x06;
inline constexpr uint64_t kUdp = 0x0111;
inline constexpr uint64_t kIp6 = 0x29;
inline constexpr uint64_t kIp6Zone = 0x2a;
inline constexpr uint64_t kDns = 0x35;
inline constexpr uint64_t kDns4 = 0x36;
inline constexpr uint64_t kDns6 = 0x37;
inline constexpr uint64_t kDnsaddr = 0x38;
inline constexpr uint64_t kUnix = 0x0190;
inline constexpr uint64_t kP2p = 0x01a5;
inline constexpr uint64_t kP2pCircuit = 0x0122;
inline constexpr uint64_t kTls = 0x01c0;
inline constexpr uint64_t kNoise = 0x01c6;
inline constexpr uint64_t kQuic = 0x01cc;
inline constexpr uint64_t kQuicV1 = 0x01cd;
inline constexpr uint64_t kWs = 0x01dd;
inline constexpr uint64_t kWss = 0x01de;
}  // namespace proto

class Multiaddr {
 public:
  struct Component {
    uint64_t code;
    std::string_view name;
    std::span<const uint8_t> value;  // binary value; points into the Multiaddr
  };

  static Expected<Multiaddr> Parse(std::string_view text);
  static Expected<Multiaddr> FromBytes(std::span<const uint8_t> bytes);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::string ToString() const;
  std::vector<Component> Components() const;

  // The value of the first component with `code`.
  std::optional<std::span<const uint8_t>> ValueFor(uint64_t code) const;
  // The peer ID of a last /p2p/ component, and the address without it.
  std::optional<PeerId> PeerIdSuffix() const;
  Multiaddr WithoutPeerIdSuffix() const;
  // This address followed by `inner`'s components.
  Multiaddr Encapsulate(const Multiaddr& inner) const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;
  friend auto operator<=>(const Multiaddr& a, const Multiaddr& b) { return a.bytes_ <=> b.bytes_; }

 private:
  explicit Multiaddr(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::vector<uint8_t> bytes_;
};

}  // namespace corvex::libp2p
