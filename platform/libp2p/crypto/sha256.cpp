/*
 * One-shot SHA-256 through OpenSSL, which writes the digest straight into the returned array.
 */
#include "platform/libp2p/crypto/sha256.h"

#include <openssl/sha.h>

namespace corvex::libp2p::crypto {

Sha256Digest Sha256(std::span<const uint8_t> data) {
  Sha256Digest d;
  SHA256(data.data(), data.size(), d.data());
  return d;
}

}  // namespace corvex::libp2p::crypto
