// The chain's fee, gas and reward limits. The records of this package only declare them;
// the ledger's execution applies them.
#pragma once

#include <cstdint>

namespace corvex::ledger::types {

// The largest wire form TxFromBytes reads: 8 MiB.
inline constexpr uint64_t maxTxSize = 8388608;  // NOLINT: the chain's own name

inline constexpr uint64_t MinimumGasPrice = 100000000;
inline constexpr uint64_t MaximumTxGasLimit = 10000000;
inline constexpr uint64_t MinimumTransactionFeeZoltWei = 1000000000000;
inline constexpr uint64_t MinimumGasPriceJune2021 = 4000000000000;
inline constexpr uint64_t MaximumTxGasLimitJune2021 = 20000000;
inline constexpr uint64_t MinimumTransactionFeeZoltWeiJune2021 = 300000000000000000;
inline constexpr uint64_t GasRegularTx = 10000;
inline constexpr uint64_t GasRegularTxJune2021 = 80000;
inline constexpr uint64_t MaxAccountsAffectedPerTx = 512;
inline constexpr uint64_t MaximumTargetAddressesForStakeBinding = 1024;
inline constexpr uint64_t ServiceRewardVerificationBlockDelay = 2;
inline constexpr uint64_t ServiceRewardFulfillmentBlockDelay = 4;
inline constexpr uint64_t ValidatorCorvexGenerationRateNumerator = 0;
inline constexpr uint64_t ValidatorCorvexGenerationRateDenominator = 100000000000;
inline constexpr uint64_t ValidatorZoltGenerationRateNumerator = 0;
inline constexpr uint64_t ValidatorZoltGenerationRateDenominator = 1000000000;
inline constexpr uint64_t RegularZoltGenerationRateNumerator = 0;
inline constexpr uint64_t RegularZoltGenerationRateDenominator = 10000000000;

}  // namespace corvex::ledger::types
