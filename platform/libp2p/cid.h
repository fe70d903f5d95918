// CID: a self-describing content identifier.
//   CIDv1 = uvarint(1) ‖ uvarint(codec) ‖ multihash, shown as multibase base32 ("bafy…").
//   CIDv0 = a bare sha2-256 multihash (codec dag-pb implied), shown as base58btc ("Qm…").
// Peer IDs are CIDv1 with the codec libp2p-key; DHT content keys are the multihash inside.
//
// Thread safety: Cid is a value; const methods may be called from any number of threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace corvex::libp2p {

inline constexpr uint64_t kRawCodec = 0x55;
inline constexpr uint64_t kDagPbCodec = 0x70;
inline constexpr uint64_t kLibp2pKeyCodec = 0x72;

extern const Error kErrCid;  // kind of "cid: ..."

struct Cid {
  uint64_t version = 1;  // 0 or 1
  uint64_t codec = kRawCodec;
  std::vector<uint8_t> multihash;

  std::vector<uint8_t> Bytes() const;
  // base32 ("b…") for v1, base58btc for v0.
  std::string ToString() const;

  static Expected<Cid> FromBytes(std::span<const uint8_t> bytes);
  static Expected<Cid> Parse(std::string_view text);

  friend bool operator==(const Cid&, const Cid&) = default;
};

}  // namespace corvex::libp2p
