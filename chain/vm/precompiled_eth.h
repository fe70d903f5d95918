// The eight Ethereum precompiles at 0x01 to 0x08: signer recovery, SHA-256, RIPEMD-160,
// identity, modular exponentiation (EIP-198) and the alt_bn128 curve operations (EIP-196,
// EIP-197). Each type has no fields; the precompile sets hold one instance of each.
//
// Input shorter than a layout reads as if right-filled with zeros, and bytes past the
// layout are ignored, except for bn256Pairing, which takes whole 192-byte groups only.
// ecrecover never fails: a bad signature gives an empty result.
//
// Run is called after RequiredGas has been charged, so whatever it allocates is bounded
// by what the input paid for (the modular exponentiation's zero padding is never
// materialised at all).
//
// Thread safety: stateless; any number of runs at once.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "chain/vm/precompiled.h"

namespace corvex::vm {

// Below this height the curve precompiles 0x06 to 0x08 cost their first, higher prices.
inline constexpr uint64_t HeightCheaperBn256 = 10709540;

// The pairing check's answers: 31 zero bytes and a 1, and 32 zero bytes.
inline constexpr std::array<uint8_t, 32> true32Byte = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
extern const std::array<uint8_t, 32> false32Byte;

// 0x01, 3000 gas: hash, v, r, s (32 bytes each); the signer's address in 32 bytes.
CORVEX_VM_PRECOMPILE(ecrecover);
// 0x02, 60 + 12 per word: the SHA-256 digest.
CORVEX_VM_PRECOMPILE(sha256hash);
// 0x03, 600 + 120 per word: 12 zero bytes and the RIPEMD-160 digest.
CORVEX_VM_PRECOMPILE(ripemd160hash);
// 0x04, 15 + 3 per word: the input.
CORVEX_VM_PRECOMPILE(dataCopy);
// 0x05, the EIP-198 price: base^exponent mod modulus in modulus-length bytes.
CORVEX_VM_PRECOMPILE(bigModExp);
// 0x06, 500 (150 from HeightCheaperBn256): the sum of two G1 points.
CORVEX_VM_PRECOMPILE(bn256Add);
// 0x07, 40000 (6000): a G1 point times a 256-bit scalar.
CORVEX_VM_PRECOMPILE(bn256ScalarMul);
// 0x08, 100000 + 80000 per pair (45000 + 34000): whether the pairings multiply to one.
CORVEX_VM_PRECOMPILE(bn256Pairing);

}  // namespace corvex::vm
