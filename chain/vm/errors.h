// The error values of the machine's interpreter loop. Their texts are fixed; callers
// compare with Error::Is. The two stack errors and the invalid-opcode error carry numbers
// and are made per failure.
//
// Thread safety: the values are made once at start-up and only read.
#pragma once

#include <cstdint>

#include "platform/error/error.h"

namespace corvex::vm {

extern const Error ErrOutOfGas;               // "out of gas"
extern const Error errGasUintOverflow;        // "gas uint64 overflow"
extern const Error errWriteProtection;        // "evm: write protection"
extern const Error errExecutionReverted;      // "evm: execution reverted"
extern const Error errReturnDataOutOfBounds;  // "evm: return data out of bounds"

// The calls' and creations' errors.
extern const Error ErrCodeStoreOutOfGas;         // "contract creation code storage out of gas"
extern const Error ErrDepth;                     // "max call depth exceeded"
extern const Error ErrTraceLimitReached;         // "the number of logs reached the specified limit"
extern const Error ErrInsufficientBalance;       // "insufficient balance for transfer"
extern const Error ErrContractAddressCollision;  // "contract address collision"
extern const Error ErrNoCompatibleInterpreter;   // "no compatible interpreter"
extern const Error ErrInvalidGasLimit;           // "invalid gas limit"
extern const Error ErrInsufficientCorvexBlance;  // "insufficient Corvex balance for transfer"
extern const Error ErrInvalidStakeOperation;     // "invalid stake operation"
extern const Error errMaxCodeSizeExceeded;       // "evm: max code size exceeded"
extern const Error errBadPairingInput;           // "bad elliptic curve pairing size"

// "invalid opcode 0x<op in lower-case hex>"
Error ErrInvalidOpCode(uint8_t op);
// "stack underflow (<len> <=> <required>)"
Error ErrStackUnderflow(int len, int required);
// "stack limit reached <len> (<limit>)"
Error ErrStackLimitReached(int len, int limit);

}  // namespace corvex::vm
