/*
 * Hashes identifiers into the key space and compares the results byte by byte from the most
 * significant end, which gives the numeric order of XOR distances without big-number arithmetic.
 */
#include "platform/libp2p/kaddht/key.h"

#include <openssl/sha.h>

#include <bit>
#include <random>

#include "platform/libp2p/multihash.h"

namespace corvex::libp2p::kaddht {

KadKey KeyFor(std::span<const uint8_t> bytes) {
  KadKey k;
  SHA256(bytes.data(), bytes.size(), k.data());
  return k;
}

int CommonPrefixLen(const KadKey& a, const KadKey& b) {
  for (size_t i = 0; i < a.size(); i++) {
    uint8_t x = a[i] ^ b[i];
    // With the first byte equal and the second differing by 0x10, this is 8 + 3 = 11.
    if (x != 0) return static_cast<int>(i * 8) + std::countl_zero(x);
  }
  return 256;
}

bool Closer(const KadKey& a, const KadKey& b, const KadKey& target) {
  for (size_t i = 0; i < target.size(); i++) {
    uint8_t da = a[i] ^ target[i], db = b[i] ^ target[i];
    // The first differing byte decides, as later ones weigh less. Equal distances yield false,
    // which keeps this a strict order fit for sorting.
    if (da != db) return da < db;
  }
  return false;
}

PeerId RandomPeerIdWithCpl(const KadKey& self, int cpl) {
  // Not secret, only spread over the key space: a seeded generator spares a system call a try.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::vector<uint8_t> digest(32);
  while (true) {
    for (size_t i = 0; i < digest.size(); i += 8) {
      uint64_t v = rng();
      for (size_t j = 0; j < 8; j++) digest[i + j] = static_cast<uint8_t>(v >> (8 * j));
    }
    auto mh = EncodeMultihash(kSha2_256Code, digest);
    // The hash cannot be steered towards a prefix, so whole digests are drawn until one fits.
    if (CommonPrefixLen(KeyFor(mh), self) == cpl) return *PeerId::FromBytes(mh);
  }
}

}  // namespace corvex::libp2p::kaddht
