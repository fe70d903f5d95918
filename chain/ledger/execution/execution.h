// The transaction executor's start-up values: its package logger ("prefix" = "ledger")
// and its reward constants, in wei. Nothing in the chain node reads the two rewards.
//
// Thread safety: constants set before main; the logger entry is made on first use and
// may be used from any thread.
#pragma once

#include <gmpxx.h>

#include "chain/log/logger.h"

namespace corvex::ledger::execution {

extern const mpz_class weiMultiplier;             // 10^18
extern const mpz_class zoltRewardPerBlock;        // 48 × 10^18
extern const mpz_class ostrelZoltRewardPerBlock;  // 38 × 10^18

const log::Entry& Logger();

}  // namespace corvex::ledger::execution
