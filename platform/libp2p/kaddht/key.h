// Positions in the DHT's key space: 256-bit values, the SHA-256 of a peer ID's bytes, of a
// provider key's multihash bytes or of a record key. The distance between two positions is
// their XOR, read as a 256-bit unsigned big-endian number.
//
// Thread safety: values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/libp2p/peer_id.h"

namespace corvex::libp2p::kaddht {

using KadKey = std::array<uint8_t, 32>;

KadKey KeyFor(std::span<const uint8_t> bytes);
inline KadKey KeyFor(const PeerId& p) { return KeyFor(p.bytes()); }

// Leading bits a and b share: 0..256.
int CommonPrefixLen(const KadKey& a, const KadKey& b);
// Whether a lies strictly closer to target than b.
bool Closer(const KadKey& a, const KadKey& b, const KadKey& target);

// A peer ID (a sha2-256 multihash of random bytes) whose key shares exactly `cpl` leading
// bits with `self`; refreshing a bucket looks such an ID up. About 2^(cpl+1) tries: meant
// for the shallow buckets only (cpl up to about 20).
PeerId RandomPeerIdWithCpl(const KadKey& self, int cpl);

}  // namespace corvex::libp2p::kaddht
