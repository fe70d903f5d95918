/*
 * Keeps the native contracts, the sets that map addresses to them, and the routine that runs one.
 * The block height picks a set, the address picks an entry in it, and RunPrecompiledContract
 * charges the callee frame, applies write protection and then calls Run. Each larger set starts as
 * a copy of the one before and adds entries, so an address once present stays present at greater
 * heights. The sets hold plain pointers to constants in this file, so nothing owns or frees them.
 */
#include "chain/vm/precompiled.h"

#include "chain/vm/contract.h"
#include "chain/vm/errors.h"
#include "chain/vm/evm.h"
#include "chain/vm/precompiled_corvex.h"
#include "chain/vm/precompiled_eth.h"
#include "chain/vm/state_db.h"

namespace corvex::vm {
namespace {

// The precompiles that move Corvex or stakes, refused in read-only frames.
bool ChangesState(const common::Address& addr) {
  // An ordinary account may also end in a byte such as 0xcb, so the 19 bytes before it must be
  // zero as well.
  for (int i = 0; i < 19; ++i) {
    if (addr[i] != 0) return false;
  }
  // 0xc9 and 0xca only read and stay outside the range. A new precompile that changes state must
  // fall inside it or extend it, or static frames would let it write.
  return addr[19] >= 0xcb && addr[19] <= 0xcf;
}

common::Address At(uint8_t number) {
  common::Address a;
  a[19] = number;
  return a;
}

// One instance of each precompile type, shared by every set.
const ecrecover kEcrecover;
const sha256hash kSha256;
const ripemd160hash kRipemd160;
const dataCopy kDataCopy;
const bigModExp kBigModExp;
const bn256Add kBn256Add;
const bn256ScalarMul kBn256ScalarMul;
const bn256Pairing kBn256Pairing;
const corvexBalance kCorvexBalance;
const corvexStake kCorvexStake;
const transferCorvex kTransferCorvex;
const stakeToSentrix kStakeToSentrix;
const unstakeFromSentrix kUnstakeFromSentrix;
const stakeToOstrel kStakeToOstrel;
const unstakeFromOstrel kUnstakeFromOstrel;

}  // namespace

const PrecompiledContracts& PrecompiledContractsHomestead() {
  static const PrecompiledContracts set = {
      {At(0x01), &kEcrecover},
      {At(0x02), &kSha256},
      {At(0x03), &kRipemd160},
      {At(0x04), &kDataCopy},
  };
  return set;
}
const PrecompiledContracts& PrecompiledContractsByzantium() {
  static const PrecompiledContracts set = [] {
    PrecompiledContracts s = PrecompiledContractsHomestead();
    s[At(0x05)] = &kBigModExp;
    s[At(0x06)] = &kBn256Add;
    s[At(0x07)] = &kBn256ScalarMul;
    s[At(0x08)] = &kBn256Pairing;
    s[At(0xc9)] = &kCorvexBalance;
    s[At(0xca)] = &kCorvexStake;
    return s;
  }();
  return set;
}
const PrecompiledContracts& PrecompiledContractsCorvexSupport() {
  static const PrecompiledContracts set = [] {
    PrecompiledContracts s = PrecompiledContractsByzantium();
    s[At(0xcb)] = &kTransferCorvex;
    return s;
  }();
  return set;
}
const PrecompiledContracts& PrecompiledContractsWrappedCorvexSupport() {
  static const PrecompiledContracts set = [] {
    PrecompiledContracts s = PrecompiledContractsCorvexSupport();
    s[At(0xcc)] = &kStakeToSentrix;
    s[At(0xcd)] = &kUnstakeFromSentrix;
    s[At(0xce)] = &kStakeToOstrel;
    s[At(0xcf)] = &kUnstakeFromOstrel;
    return s;
  }();
  return set;
}

const PrecompiledContracts& getPrecompiledContracts(uint64_t height) {
  // The newest set is tested first: a height past HeightStakingPrecompiles also passes the
  // transfer test, which would hide 0xcc to 0xcf. The Homestead set is never chosen here.
  if (SupportWrappedCorvex(height)) return PrecompiledContractsWrappedCorvexSupport();
  if (SupportCorvexTransferInEVM(height)) return PrecompiledContractsCorvexSupport();
  return PrecompiledContractsByzantium();
}

const PrecompiledContract* FindPrecompile(uint64_t height, const common::Address& addr) {
  const auto& set = getPrecompiledContracts(height);
  auto it = set.find(addr);
  return it == set.end() ? nullptr : it->second;
}

RunResult RunPrecompiledContract(EVM& evm, const PrecompiledContract& p,
                                 std::span<const uint8_t> input, Contract& contract,
                                 bool readOnly) {
  const uint64_t gas = p.RequiredGas(input, evm.RulesHeight());
  // Charging comes first, so a call refused below or failing in Run has already paid, and one that
  // cannot pay touches no state.
  if (!contract.UseGas(gas)) return {{}, ErrOutOfGas};
  // The interpreter in use may be read-only because a static call runs further up.
  const auto* interp = dynamic_cast<const EVMInterpreter*>(evm.Interpreter());
  // Either source is enough to freeze the frame. With another kind of interpreter the cast gives
  // null and the argument alone decides.
  const bool frozen = readOnly || (interp != nullptr && interp->readOnly);
  if (contract.CodeAddr != nullptr && ChangesState(*contract.CodeAddr) && frozen) {
    return {{}, errWriteProtection};
  }
  // The caller object is preferred; the stored address stands in when the frame has none.
  const common::Address caller =
      contract.caller() != nullptr ? contract.caller()->Address() : contract.CallerAddress;
  auto out = p.Run(evm, input, caller, contract);
  if (!out) return {{}, out.error()};
  return {std::move(*out), {}};
}

}  // namespace corvex::vm
