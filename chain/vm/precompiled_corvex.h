// The chain's own precompiles, 0xc9 to 0xcf: they read Corvex balances and stakes, move
// Corvex, and stake to or withdraw from Sentrix and Ostrel nodes for the account whose
// call reached them. Which of them exist depends on the height (precompiled.h); their
// prices depend on neither the input nor the height.
//
// Input layouts (byte offsets; bytes past the input read as zeros, amounts are 32-byte
// unsigned big-endian numbers in wei, and a whole-input address is its last 20 bytes):
//   0xc9 corvexBalance       whole input: account
//   0xca corvexStake         whole input: account
//   0xcb transferCorvex      0-19 recipient, 20-51 Corvex amount
//   0xcc stakeToSentrix      0-228 BLS summary, 229-260 Corvex amount
//   0xcd unstakeFromSentrix  whole input: Sentrix holder
//   0xce stakeToOstrel       0-228 BLS summary, 229-260 not read, 261-292 Zolt amount
//   0xcf unstakeFromOstrel   whole input: Ostrel holder
// The summary is always passed on as exactly 229 bytes.
//
// The five that change state (0xcb to 0xcf) are refused in read-only frames by
// RunPrecompiledContract, and those that stake need a StakingState (staking.h).
//
// Thread safety: stateless; each run works on its EVM's StateDB on the frame's thread.
#pragma once

#include <cstdint>

#include "chain/vm/precompiled.h"

namespace corvex::vm {

CORVEX_VM_PRECOMPILE(corvexBalance);       // 4 gas: 32 bytes, the Corvex balance
CORVEX_VM_PRECOMPILE(corvexStake);         // 200 gas: 32 bytes, the Corvex stake
CORVEX_VM_PRECOMPILE(transferCorvex);      // 21000 gas: empty, or the balance error
CORVEX_VM_PRECOMPILE(stakeToSentrix);      // 21000 gas: empty, or the stake error
CORVEX_VM_PRECOMPILE(unstakeFromSentrix);  // 21000 gas
CORVEX_VM_PRECOMPILE(stakeToOstrel);       // 21000 gas
CORVEX_VM_PRECOMPILE(unstakeFromOstrel);   // 21000 gas

}  // namespace corvex::vm
