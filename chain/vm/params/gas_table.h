// GasTable: the state-access and per-byte prices that the machine's gas functions read.
//
// The chain has one table, CorvexGasTable, equal to Ethereum's Constantinople prices; the
// chain configuration hands out copies of it whatever the block. A non-zero
// CreateBySuicide also switches on the rule that a call may pass on at most 63/64 of the
// gas left.
//
// Thread safety: plain constant values.
#pragma once

#include <cstdint>

namespace corvex::vm::params {

struct GasTable {
  uint64_t ExtcodeSize = 0;
  uint64_t ExtcodeCopy = 0;
  uint64_t ExtcodeHash = 0;
  uint64_t Balance = 0;
  uint64_t SLoad = 0;
  uint64_t Calls = 0;
  uint64_t Suicide = 0;
  uint64_t ExpByte = 0;
  uint64_t CreateBySuicide = 0;

  friend bool operator==(const GasTable&, const GasTable&) = default;
};

inline constexpr GasTable CorvexGasTable{
    .ExtcodeSize = 700,
    .ExtcodeCopy = 700,
    .ExtcodeHash = 400,
    .Balance = 400,
    .SLoad = 200,
    .Calls = 700,
    .Suicide = 5000,
    .ExpByte = 50,
    .CreateBySuicide = 25000,
};

}  // namespace corvex::vm::params
