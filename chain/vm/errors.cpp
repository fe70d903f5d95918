/*
 * Defines the fixed errors as constants and builds the three number-carrying ones by formatting
 * their arguments into a new Error on each call. The header has to come before these definitions:
 * a namespace-scope const is local to its file unless an earlier extern declaration gives it
 * external linkage.
 */
#include "chain/vm/errors.h"

#include <fmt/format.h>

namespace corvex::vm {

const Error ErrOutOfGas("out of gas");
const Error errGasUintOverflow("gas uint64 overflow");
const Error errWriteProtection("evm: write protection");
const Error errExecutionReverted("evm: execution reverted");
const Error errReturnDataOutOfBounds("evm: return data out of bounds");
const Error ErrCodeStoreOutOfGas("contract creation code storage out of gas");
const Error ErrDepth("max call depth exceeded");
const Error ErrTraceLimitReached("the number of logs reached the specified limit");
const Error ErrInsufficientBalance("insufficient balance for transfer");
const Error ErrContractAddressCollision("contract address collision");
const Error ErrNoCompatibleInterpreter("no compatible interpreter");
const Error ErrInvalidGasLimit("invalid gas limit");
const Error ErrInsufficientCorvexBlance("insufficient Corvex balance for transfer");
const Error ErrInvalidStakeOperation("invalid stake operation");
const Error errMaxCodeSizeExceeded("evm: max code size exceeded");
const Error errBadPairingInput("bad elliptic curve pairing size");

// The hex digits are not padded: opcode 0xfe reads "invalid opcode 0xfe", while opcode 0x0c reads
// "invalid opcode 0xc".
Error ErrInvalidOpCode(uint8_t op) { return Error(fmt::format("invalid opcode 0x{:x}", op)); }

Error ErrStackUnderflow(int len, int required) {
  return Error(fmt::format("stack underflow ({} <=> {})", len, required));
}

Error ErrStackLimitReached(int len, int limit) {
  return Error(fmt::format("stack limit reached {} ({})", len, limit));
}

}  // namespace corvex::vm
