// The state keys of the staking records. All are plain bytes without a terminator:
//
//   "ls/sxcp"                        RLP of the Sentrix candidate pool
//   "ls/ostrel/" + 20 address bytes  RLP of that node's Ostrel record
//   "ls/ostrelsrk/" + height         RLP of the list of stakes to return at that height
//                                    (decimal digits without leading zeros)
//   "ls/ostreltas"                   the total Ostrel stake, unsigned big-endian bytes
//                                    without leading zeros; zero is stored as no value
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "chain/common/address.h"

namespace corvex::ledger::state {

std::vector<uint8_t> SentrixCandidatePoolKey();
std::vector<uint8_t> OstrelKey(const common::Address& holder);
std::vector<uint8_t> OstrelStakeReturnsKey(uint64_t height);
std::vector<uint8_t> TotalOstrelStakeKey();

}  // namespace corvex::ledger::state
