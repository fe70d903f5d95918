// Word: the machine's 256-bit value, as the stack, memory words and operands hold it, and
// its conversions to the address and hash forms that state operations take.
#pragma once

#include <span>

#include "chain/common/address.h"
#include "chain/common/hash.h"
#include "chain/vm/uint256/uint256.h"

namespace corvex::vm {

using Word = uint256::U256;

// The word's last 20 bytes, big-endian.
inline common::Address ToAddress(const Word& w) {
  const auto b = w.Bytes32();
  return common::BytesToAddress(std::span<const uint8_t>(b.data() + 12, 20));
}

// The word as 32 big-endian bytes.
inline common::Hash ToHash(const Word& w) {
  common::Hash h;
  w.ToBytes32(h.data());
  return h;
}

}  // namespace corvex::vm
