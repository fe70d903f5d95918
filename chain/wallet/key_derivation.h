// The wallet key of a mnemonic.
//
//   seed = BIP-39 seed of the mnemonic text as stored, empty passphrase (64 bytes)
//   b    = seed[0:40] as an unsigned big-endian integer (seed[40:64] is not read)
//   d    = (b mod (n - 1)) + 1, n the order of the secp256k1 group
//   key  = d as 32 big-endian bytes
//
// The reduction runs on fixed-size words in time independent of the seed, and the
// intermediate values are wiped.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "chain/crypto/keys/keys.h"
#include "platform/error/error.h"

namespace corvex::wallet {

// (BE(seed40) mod (n - 1)) + 1 as 32 big-endian bytes.
std::array<uint8_t, 32> ScalarFromSeedPrefix(std::span<const uint8_t, 40> seed40);
Expected<crypto::PrivateKey> KeyFromMnemonic(std::string_view mnemonic);

}  // namespace corvex::wallet
