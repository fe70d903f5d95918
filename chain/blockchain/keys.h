// The chain store's key layout in the main store. A hash in a key is its 32 raw bytes;
// the text prefixes are ASCII without a terminator.
//
//   block hash                                   32 bytes  ExtendedBlock
//   "bh/" + height as LEB128 (7 bits a byte,     4..13     BlockByHeightIndexEntry
//          low group first, top bit = more)
//   "tx/" + transaction hash                     35        TxIndexEntry
//   "txr/v2/" + block hash + "/" + tx hash       72        TxReceiptEntry
//   "txr/" + transaction hash                    36        TxReceiptEntry (again)
//   "txb/" + block hash + "/" + tx hash          69        TxBalanceChangesEntry
//   "vt/" + block hash                           35        VoteSet
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "chain/common/hash.h"

namespace corvex::blockchain {

using Key = std::vector<uint8_t>;

Key BlockKey(const common::Hash& block);
Key BlockByHeightIndexKey(uint64_t height);
Key TxIndexKey(const common::Hash& tx);
Key TxReceiptKey(const common::Hash& block, const common::Hash& tx);
Key LegacyTxReceiptKey(const common::Hash& tx);
Key TxBalanceChangesKey(const common::Hash& block, const common::Hash& tx);
Key VoteSetKey(const common::Hash& block);

// The LEB128 form of v: 1 to 10 bytes.
std::vector<uint8_t> Uvarint(uint64_t v);

}  // namespace corvex::blockchain
