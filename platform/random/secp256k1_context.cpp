/*
 * Seeds libsecp256k1's blinding with random bytes used once.
 */
#include "platform/random/secp256k1_context.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>

#include "platform/random/random.h"

namespace corvex {

bool RandomizeSecp256k1Context(secp256k1_context* ctx) {
  std::array<uint8_t, 32> seed{};
  bool ok = SystemRandom().Read(seed) && secp256k1_context_randomize(ctx, seed.data()) == 1;
  // Unlike a plain memset before return, this wipe is not optimised away.
  OPENSSL_cleanse(seed.data(), seed.size());
  return ok;
}

}  // namespace corvex
