// The configuration package's start-up values: the well-known genesis hashes, the DAO
// fork's extra data, range and refund contract, the difficulty constants, the package
// version, and the test chain's configuration and rules. Each is made once, on first use,
// and never changes; nothing in the system reads them beyond this package and its tests.
//
// Thread safety: any thread may read them (initialisation is thread-safe).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chain/common/address.h"
#include "chain/common/hash.h"
#include "chain/vm/params/config.h"

namespace corvex::vm::params {

const common::Hash& MainnetGenesisHash();
const common::Hash& TestnetGenesisHash();
const common::Hash& RinkebyGenesisHash();

// Chain ID 1; Homestead, EIP-150, EIP-155, EIP-158 and Byzantium at block 0; no DAO fork,
// Constantinople or EWASM; the Ethash engine.
const ChainConfig& TestChainConfig();
const params::Rules& TestRules();

const std::vector<uint8_t>& DAOForkBlockExtra();  // the ASCII text dao-hard-fork
inline constexpr uint64_t DAOForkExtraRange = 10;
const common::Address& DAORefundContract();

inline constexpr uint64_t DifficultyBoundDivisor = 2048;
inline constexpr uint64_t GenesisDifficulty = 131072;
inline constexpr uint64_t MinimumDifficulty = 131072;
inline constexpr uint64_t DurationLimit = 13;

inline constexpr int VersionMajor = 1;
inline constexpr int VersionMinor = 8;
inline constexpr int VersionPatch = 17;
const std::string& Version();          // "1.8.17"
const std::string& VersionWithMeta();  // "1.8.17-unstable"

}  // namespace corvex::vm::params
