// The index records the chain store keeps beside the blocks (keys.h says where). The
// RLP of each is the list of its fields in order.
//
// Thread safety: plain records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chain/common/address.h"
#include "chain/common/bytes.h"
#include "chain/common/hash.h"
#include "chain/ledger/types/log.h"
#include "chain/rlp/rlp.h"

namespace corvex::blockchain {

// The stored blocks of one height, in the order they were indexed.
struct BlockByHeightIndexEntry {
  std::vector<common::Hash> Blocks;
};
CORVEX_RLP_RECORD(BlockByHeightIndexEntry, "blockchain.BlockByHeightIndexEntry", Blocks);

// Where a transaction is: its block, that block's height, its place in the block's list.
struct TxIndexEntry {
  common::Hash BlockHash;
  uint64_t BlockHeight = 0;
  uint64_t Index = 0;
};
CORVEX_RLP_RECORD(TxIndexEntry, "blockchain.TxIndexEntry", BlockHash, BlockHeight, Index);

struct TxReceiptEntry {
  common::Hash TxHash;
  std::vector<ledger::types::Log> Logs;
  common::Bytes EvmRet;
  common::Address ContractAddress;
  uint64_t GasUsed = 0;
  std::string EvmErr;  // empty when the execution had no error
};
CORVEX_RLP_RECORD(TxReceiptEntry, "blockchain.TxReceiptEntry", TxHash, Logs, EvmRet,
                  ContractAddress, GasUsed, EvmErr);

struct TxBalanceChangesEntry {
  common::Hash TxHash;
  std::vector<ledger::types::BalanceChange> BalanceChanges;
  common::Bytes EvmRet;
  common::Address ContractAddress;
  uint64_t GasUsed = 0;
  std::string EvmErr;
};
CORVEX_RLP_RECORD(TxBalanceChangesEntry, "blockchain.TxBalanceChangesEntry", TxHash, BalanceChanges,
                  EvmRet, ContractAddress, GasUsed, EvmErr);

}  // namespace corvex::blockchain
