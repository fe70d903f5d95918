/*
 * Hashes the tag and the node key into a seed, feeds that seed to GenKey, and overwrites each
 * buffer of secret bytes once it has been used.
 */
#include "chain/uptime/bls_key.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "chain/crypto/keys/keccak.h"

namespace corvex::uptime {
namespace {

// The volatile writes keep the compiler from dropping the zeroing of memory that is not read
// again.
void Wipe(uint8_t* p, size_t n) {
  volatile uint8_t* v = p;
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

}  // namespace

Expected<crypto::bls::SecretKey> DeriveBlsKey(const crypto::PrivateKey& nodeKey) {
  common::Bytes priv = nodeKey.ToBytes();
  if (priv.size() != 32) {
    Wipe(priv.data(), priv.size());
    return Fail("node key is empty");
  }
  std::string_view tag(kBlsKeyDerivationTag);
  // The - 1 leaves out the literal's NUL: 17 + 32 = 49 bytes.
  std::array<uint8_t, sizeof(kBlsKeyDerivationTag) - 1 + 32> input{};
  std::memcpy(input.data(), tag.data(), tag.size());
  std::memcpy(input.data() + tag.size(), priv.data(), 32);
  Wipe(priv.data(), priv.size());
  common::Hash seed = crypto::Keccak256(std::span<const uint8_t>(input));
  Wipe(input.data(), input.size());

  auto key = crypto::bls::GenKey([&seed](std::span<uint8_t> out) -> Expected<size_t> {
    size_t n = std::min(out.size(), seed.size());
    std::memcpy(out.data(), seed.data(), n);
    return n;
  });
  Wipe(seed.data(), seed.size());
  return key;
}

}  // namespace corvex::uptime
