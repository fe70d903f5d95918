// Deterministic BLS keys for the record tests: the key GenKey makes from 32 fixed bytes,
// so every run signs with the same keys and an independent peer can be handed them.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>

#include "chain/crypto/bls/bls.h"

namespace corvex::core::testkeys {

// byte(i) gives source byte i, for i from 0 to 31.
template <typename ByteAt>
crypto::bls::SecretKey BlsKey(ByteAt byte) {
  std::array<uint8_t, 32> seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(byte(i));
  auto key = crypto::bls::GenKey([seed](std::span<uint8_t> out) -> Expected<size_t> {
    size_t n = std::min(out.size(), seed.size());
    std::copy_n(seed.begin(), n, out.begin());
    return n;
  });
  EXPECT_TRUE(key);
  return key ? *key : crypto::bls::SecretKey();
}

}  // namespace corvex::core::testkeys
