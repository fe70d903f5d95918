// PrecompiledContract: a contract whose code is native, found by address instead of by
// the account's code, and the four sets of them that the machine switches between by
// block height. A precompile's address is 19 zero bytes followed by its number.
//
// The sets hold one instance of each precompile type; they are filled at start-up and
// only read afterwards. A set with no entry for an address runs that address's code, if
// any, through the interpreter.
//
// Thread safety: the sets and the precompiles are immutable once built.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "chain/common/address.h"
#include "chain/vm/interpreter.h"
#include "platform/error/error.h"

namespace corvex::vm {

class EVM;
class Contract;

class PrecompiledContract {
 public:
  virtual ~PrecompiledContract() = default;
  // The gas a run with this input costs at this block height.
  virtual uint64_t RequiredGas(std::span<const uint8_t> input, uint64_t height) const = 0;
  // caller is the account whose call reached the precompile; contract is the callee frame.
  virtual Expected<std::vector<uint8_t>> Run(EVM& evm, std::span<const uint8_t> input,
                                             const common::Address& caller,
                                             Contract& contract) const = 0;
};

// Declares a precompile type: no fields, the two operations.
#define CORVEX_VM_PRECOMPILE(Name)                                                        \
  class Name final : public PrecompiledContract {                                         \
   public:                                                                                \
    uint64_t RequiredGas(std::span<const uint8_t> input, uint64_t height) const override; \
    Expected<std::vector<uint8_t>> Run(EVM& evm, std::span<const uint8_t> input,          \
                                       const common::Address& caller,                     \
                                       Contract& contract) const override;                \
  }

using PrecompiledContracts = std::map<common::Address, const PrecompiledContract*>;

// Block heights at which the machine changes, compared "at or above".
inline constexpr uint64_t HeightCorvexInContracts = 13123789;
inline constexpr uint64_t HeightStakingPrecompiles = 17285755;
inline constexpr uint64_t HeightLargerContracts = 17790756;

inline bool SupportCorvexTransferInEVM(uint64_t height) {
  return height >= HeightCorvexInContracts;
}
inline bool SupportWrappedCorvex(uint64_t height) { return height >= HeightStakingPrecompiles; }

// The largest code a creation may store at this height.
inline uint64_t MaxCodeSize(uint64_t height) {
  return height >= HeightLargerContracts ? 49152 : 24576;
}

const PrecompiledContracts& PrecompiledContractsHomestead();
const PrecompiledContracts& PrecompiledContractsByzantium();
const PrecompiledContracts& PrecompiledContractsCorvexSupport();
const PrecompiledContracts& PrecompiledContractsWrappedCorvexSupport();

// The set in force at a height. The relay node's older machine (MachineVariant::Relay)
// asks at height 0, so it always has the Byzantium set at its first prices.
const PrecompiledContracts& getPrecompiledContracts(uint64_t height);

// The precompile at addr in the set of this height, or null.
const PrecompiledContract* FindPrecompile(uint64_t height, const common::Address& addr);

// Charges the precompile's gas to the callee frame and runs it. The Corvex-moving
// precompiles (0xcb to 0xcf) are refused in a read-only frame, after their gas is charged.
RunResult RunPrecompiledContract(EVM& evm, const PrecompiledContract& p,
                                 std::span<const uint8_t> input, Contract& contract, bool readOnly);

}  // namespace corvex::vm
