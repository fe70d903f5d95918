// Word: the machine's 256-bit value, as the stack, memory words and operands hold it.
#pragma once

#include "chain/vm/uint256/uint256.h"

namespace corvex::vm {

using Word = uint256::U256;

}  // namespace corvex::vm
