#include "chain/vm/errors.h"

#include <fmt/format.h>

namespace corvex::vm {

const Error ErrOutOfGas("out of gas");
const Error errGasUintOverflow("gas uint64 overflow");
const Error errWriteProtection("evm: write protection");
const Error errExecutionReverted("evm: execution reverted");
const Error errReturnDataOutOfBounds("evm: return data out of bounds");

Error ErrInvalidOpCode(uint8_t op) { return Error(fmt::format("invalid opcode 0x{:x}", op)); }

Error ErrStackUnderflow(int len, int required) {
  return Error(fmt::format("stack underflow ({} <=> {})", len, required));
}

Error ErrStackLimitReached(int len, int limit) {
  return Error(fmt::format("stack limit reached {} ({})", len, limit));
}

}  // namespace corvex::vm
