// CalcEthTxHash: the hash an Ethereum client gives a smart-contract transaction of this
// chain, so that such a transaction can also be found under that hash. It is the hash of
// the signed legacy Ethereum transaction the record stands for:
//   [From.Sequence - 1, GasPrice, GasLimit, To (empty for a creation), Zolt of From, Data,
//    2 * MapChainID(chain ID, height) + 8 + v, r, s]
// where r, s and v (27 or 28) are the From signature's, and chain ID and height are the
// block header's.
//
// Thread safety: a pure function.
#pragma once

#include <span>

#include "chain/common/hash.h"
#include "chain/core/block.h"
#include "platform/error/error.h"

namespace corvex::blockchain {

// Errors: the decoder's for bytes that are no transaction, "not a smart contract
// transaction", and "not an ETH smart contract transaction" when the From signature is
// missing or does not recover From over the Ethereum signing hash.
Expected<common::Hash> CalcEthTxHash(const core::ExtendedBlock& block,
                                     std::span<const uint8_t> rawTx);

}  // namespace corvex::blockchain
