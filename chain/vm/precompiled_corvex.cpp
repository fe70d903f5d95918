/*
 * Implements the precompiles that read Corvex balances and stakes, transfer Corvex, and stake to
 * or withdraw from nodes. Each Run cuts its input at fixed offsets, passes the values to the
 * StateDB or to a transfer or staking function, and turns the answer into output bytes or an
 * error. Whatever they change lives in the EVM's StateDB. RunPrecompiledContract charges the gas
 * and refuses read-only frames beforehand, so calling Run directly would skip both.
 */
#include "chain/vm/precompiled_corvex.h"

#include <gmpxx.h>

#include "chain/crypto/secp256k1/secp256k1.h"
#include "chain/vm/errors.h"
#include "chain/vm/evm.h"
#include "chain/vm/precompiled_input.h"
#include "chain/vm/staking.h"
#include "chain/vm/state_db.h"
#include "chain/vm/transfer.h"

namespace corvex::vm {
namespace {

constexpr uint64_t kCorvexBalanceGas = 4;
constexpr uint64_t kCorvexStakeGas = 200;
constexpr uint64_t kCorvexOperationGas = 21000;

constexpr uint64_t kTransferAmountOffset = 20;
constexpr uint64_t kSentrixAmountOffset = 229;
// One word further than Sentrix: 229 + 32 = 261. The word between is skipped.
constexpr uint64_t kOstrelAmountOffset = 261;

// A cut amount loses its low bytes, not its high ones: if only the byte 0x01 is left of it, the
// result is 0x01 followed by 31 zero bytes, or 2^248.
mpz_class Amount(std::span<const uint8_t> input, uint64_t offset) {
  return crypto::secp256k1::FromBigEndian(getData(input, offset, 32));
}

std::vector<uint8_t> AmountWord(const mpz_class& v) {
  // The buffer has a fixed 32 bytes, so small values keep their leading zeros: 5 becomes 31 zero
  // bytes and 0x05.
  std::vector<uint8_t> out(32, 0);
  crypto::secp256k1::ReadBits(v, out);
  return out;
}

// The staking functions answer only yes or no, so every refusal ends in the same error, and
// success returns no bytes.
Expected<std::vector<uint8_t>> StakeResult(bool ok) {
  if (!ok) return tl::unexpected(ErrInvalidStakeOperation);
  return std::vector<uint8_t>{};
}

}  // namespace

uint64_t corvexBalance::RequiredGas(std::span<const uint8_t>, uint64_t) const {
  return kCorvexBalanceGas;
}

Expected<std::vector<uint8_t>> corvexBalance::Run(EVM& evm, std::span<const uint8_t> input,
                                                  const common::Address&, Contract&) const {
  // The whole input goes in, so a bare address and one padded to 32 bytes read the same account,
  // and empty input reads the zero address.
  return AmountWord(evm.StateDB->GetCorvexBalance(common::BytesToAddress(input)));
}

uint64_t corvexStake::RequiredGas(std::span<const uint8_t>, uint64_t) const {
  return kCorvexStakeGas;
}

Expected<std::vector<uint8_t>> corvexStake::Run(EVM& evm, std::span<const uint8_t> input,
                                                const common::Address&, Contract&) const {
  return AmountWord(evm.StateDB->GetCorvexStake(common::BytesToAddress(input)));
}

uint64_t transferCorvex::RequiredGas(std::span<const uint8_t>, uint64_t) const {
  return kCorvexOperationGas;
}

Expected<std::vector<uint8_t>> transferCorvex::Run(EVM& evm, std::span<const uint8_t> input,
                                                   const common::Address& caller, Contract&) const {
  // The first 20 bytes are cut out before the conversion, which keeps the last 20 of what it gets
  // and would otherwise take them from the amount.
  const common::Address recipient = common::BytesToAddress(getData(input, 0, 20));
  const mpz_class amount = Amount(input, kTransferAmountOffset);
  // The check precedes any write, so a refused transfer leaves both balances alone.
  if (!CanTransferCorvex(*evm.StateDB, caller, amount)) {
    return tl::unexpected(ErrInsufficientCorvexBlance);
  }
  TransferCorvex(*evm.StateDB, caller, recipient, amount);
  return std::vector<uint8_t>{};
}

uint64_t stakeToSentrix::RequiredGas(std::span<const uint8_t>, uint64_t) const {
  return kCorvexOperationGas;
}

Expected<std::vector<uint8_t>> stakeToSentrix::Run(EVM& evm, std::span<const uint8_t> input,
                                                   const common::Address& caller, Contract&) const {
  const std::vector<uint8_t> summary = getData(input, 0, kBLSSummarySize);
  return StakeResult(
      StakeToSentrix(*evm.StateDB, caller, summary, Amount(input, kSentrixAmountOffset)));
}

uint64_t unstakeFromSentrix::RequiredGas(std::span<const uint8_t>, uint64_t) const {
  return kCorvexOperationGas;
}

Expected<std::vector<uint8_t>> unstakeFromSentrix::Run(EVM& evm, std::span<const uint8_t> input,
                                                       const common::Address& caller,
                                                       Contract&) const {
  // The caller is the one withdrawing; the input only names the node's holder.
  return StakeResult(UnstakeFromSentrix(*evm.StateDB, caller, common::BytesToAddress(input)));
}

uint64_t stakeToOstrel::RequiredGas(std::span<const uint8_t>, uint64_t) const {
  return kCorvexOperationGas;
}

Expected<std::vector<uint8_t>> stakeToOstrel::Run(EVM& evm, std::span<const uint8_t> input,
                                                  const common::Address& caller, Contract&) const {
  // The same summary layout as for Sentrix, but an input of 261 bytes that is complete there gives
  // an amount of 0 here.
  const std::vector<uint8_t> summary = getData(input, 0, kBLSSummarySize);
  return StakeResult(
      StakeToOstrel(*evm.StateDB, caller, summary, Amount(input, kOstrelAmountOffset)));
}

uint64_t unstakeFromOstrel::RequiredGas(std::span<const uint8_t>, uint64_t) const {
  return kCorvexOperationGas;
}

Expected<std::vector<uint8_t>> unstakeFromOstrel::Run(EVM& evm, std::span<const uint8_t> input,
                                                      const common::Address& caller,
                                                      Contract&) const {
  return StakeResult(UnstakeFromOstrel(*evm.StateDB, caller, common::BytesToAddress(input)));
}

}  // namespace corvex::vm
