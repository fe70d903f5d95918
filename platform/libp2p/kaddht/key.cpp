#include "platform/libp2p/kaddht/key.h"

#include <openssl/sha.h>

#include <bit>

namespace corvex::libp2p::kaddht {

KadKey KeyFor(std::span<const uint8_t> bytes) {
  KadKey k;
  SHA256(bytes.data(), bytes.size(), k.data());
  return k;
}

int CommonPrefixLen(const KadKey& a, const KadKey& b) {
  for (size_t i = 0; i < a.size(); i++) {
    uint8_t x = a[i] ^ b[i];
    if (x != 0) return static_cast<int>(i * 8) + std::countl_zero(x);
  }
  return 256;
}

bool Closer(const KadKey& a, const KadKey& b, const KadKey& target) {
  for (size_t i = 0; i < target.size(); i++) {
    uint8_t da = a[i] ^ target[i], db = b[i] ^ target[i];
    if (da != db) return da < db;
  }
  return false;
}

}  // namespace corvex::libp2p::kaddht
