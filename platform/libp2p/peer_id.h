// PeerId: a peer's identity, the multihash of its marshalled public key.
//   key protobuf ≤ 42 bytes (Ed25519, secp256k1): identity multihash 00 <len> <key protobuf>,
//     so the key can be read back out of the ID;
//   longer (RSA): sha2-256 multihash 12 20 SHA-256(<key protobuf>).
// Text: base58btc of the multihash ("12D3KooW…", "16Uiu2HA…", "Qm…"), the form everyone shows;
// also readable as a CIDv1 with codec libp2p-key in base32 ("bafz…").
//
// A PeerId made by FromBytes or Parse is always one of those two forms, and an identity ID
// always holds a key that parses. A default-constructed PeerId is empty and matches nothing.
//
// Thread safety: PeerId is a value; const methods may be called from any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/libp2p/crypto/keys.h"

namespace corvex::libp2p {

extern const Error kErrPeerId;  // kind of "peer: ..."

// Key protobufs up to this size are inlined in the ID.
inline constexpr size_t kMaxInlineKeyLength = 42;

class PeerId {
 public:
  PeerId() = default;

  static PeerId FromPublicKey(const crypto::PublicKey& key);
  static Expected<PeerId> FromBytes(std::span<const uint8_t> multihash);
  // Base58btc text (starting "1" or "Qm"), or a base32 CIDv1 with codec libp2p-key.
  static Expected<PeerId> Parse(std::string_view text);

  bool empty() const { return bytes_.empty(); }
  // The multihash: what /p2p/ components, DHT keys and records carry.
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // Base58btc text.
  std::string ToString() const;
  // CIDv1 text ("bafz…").
  std::string ToCidString() const;

  // The key inlined in an identity ID; fails for hashed (RSA) IDs, whose key must come from
  // the peer itself.
  Expected<crypto::PublicKey> ExtractPublicKey() const;
  // Whether `key` is the key this ID names.
  bool Matches(const crypto::PublicKey& key) const;

  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend auto operator<=>(const PeerId& a, const PeerId& b) { return a.bytes_ <=> b.bytes_; }

 private:
  explicit PeerId(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::vector<uint8_t> bytes_;
};

}  // namespace corvex::libp2p

template <>
struct std::hash<corvex::libp2p::PeerId> {
  size_t operator()(const corvex::libp2p::PeerId& p) const noexcept {
    // The tail of either multihash form is uniformly distributed (key bytes or a digest).
    size_t h = 0;
    const auto& b = p.bytes();
    for (size_t i = b.size() > 8 ? b.size() - 8 : 0; i < b.size(); i++) h = (h << 8) | b[i];
    return h;
  }
};
