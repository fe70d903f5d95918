// The chain-ID mapping: the integer chain number that Ethereum-compatible signatures mix
// into their signing hash and V value (EIP-155), from the chain's ID string and the
// block height, which matters because the mapping changed at two fork heights.
//
//   "mainnet" 1, "testnet_halvern" 3, "testnet_trindle" 4, "testnet" 5, "privatenet" 6,
//   any other string the Keccak-256 of its bytes read as a big-endian number;
//   from HeightRPCCompatibility on, that number plus CHAIN_ID_OFFSET (360);
//   from HeightLargerContracts on, a subchain ID ("qrsub" and a decimal >= 1000 without
//   leading zero) maps to its own number, without offset.
//
// Thread safety: pure functions.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <string_view>

#include "platform/error/error.h"

namespace corvex::ledger::types {

inline constexpr uint64_t HeightRPCCompatibility = 11354820;
inline constexpr uint64_t HeightLargerContracts = 17790756;
inline constexpr int64_t CHAIN_ID_OFFSET = 360;  // NOLINT: the chain's own name for it

// The chain number of chainID at blockHeight.
mpz_class MapChainID(std::string_view chainID, uint64_t blockHeight);

// The base number of a chain-ID string, before any offset.
mpz_class MapChainIDWithoutOffset(std::string_view chainID);

// The number of a subchain ID, or why chainID is none: "invalid subchain ID prefix: %v",
// "subchain ID too short: %v", "the leading digit of the subchain ID should not be
// zero: %v", the decimal parser's error, or "subchain ID too small: %v".
Expected<mpz_class> ExtractSubchainID(std::string_view chainID);

}  // namespace corvex::ledger::types
