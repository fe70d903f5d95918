/*
 * Rebuilds the signed legacy Ethereum transaction behind a smart-contract record and returns its
 * hash. The block header supplies the chain ID and height for the signing hash, and the From
 * signature must match that hash before its r, s and v are used. Refusals come back as errors.
 */
#include "chain/blockchain/eth_tx_hash.h"

#include <fmt/format.h>

#include "chain/blockchain/logger.h"
#include "chain/crypto/keys/keys.h"
#include "chain/ledger/types/chain_id.h"
#include "chain/ledger/types/eth.h"
#include "chain/ledger/types/tx_wire.h"

namespace corvex::blockchain {

namespace lt = ledger::types;

Expected<common::Hash> CalcEthTxHash(const core::ExtendedBlock& block,
                                     std::span<const uint8_t> rawTx) {
  auto decoded = lt::TxFromBytes(rawTx);
  if (!decoded) return Fail(decoded.error());
  const auto* tx = dynamic_cast<const lt::SmartContractTx*>(decoded->get());
  if (tx == nullptr) return Fail("not a smart contract transaction");

  static const core::BlockHeader kNoHeader;
  // Without a block or header a default one is used, so such a record normally ends in the
  // signature refusal below.
  const core::BlockHeader& header =
      block.Block && block.Block->BlockHeader ? *block.Block->BlockHeader : kNoHeader;
  common::Hash sighash = tx->EthSigningHash(header.ChainID, header.Height);
  const crypto::Signature sig = tx->From.Signature.value_or(crypto::Signature());
  if (!crypto::ValidateEthSignature(sig, tx->From.Address, sighash))
    return Fail("not an ETH smart contract transaction");
  auto rsv = crypto::DecodeSignature(sig);
  if (!rsv) return Fail("not an ETH smart contract transaction");

  lt::EthTransaction eth;
  eth.Nonce = tx->From.Sequence - 1;  // wraps for sequence 0, as the signer computed it
  eth.GasPrice = tx->GasPrice;
  eth.Gas = tx->GasLimit;
  if (!tx->To.Address.IsEmpty()) eth.To = tx->To.Address;
  eth.Value = tx->From.Coins.ZoltWei.value_or(lt::Zero());
  eth.Data = tx->Data;
  // For a mapped chain ID of 1 and v of 27 this is 2 + 8 + 27 = 37, which equals EIP-155's 2 * 1 +
  // 35 + 0.
  eth.V = 2 * lt::MapChainID(header.ChainID, header.Height) + 8 + rsv->v;
  eth.R = rsv->r;
  eth.S = rsv->s;
  common::Hash h = eth.Hash();
  if (Logger().Enabled(log::Level::kDebug)) {
    Logger().Debugf("ethTxHash: {}", h.Hex());
    Logger().Debugf("ethTxHash, nonce: {}, r: {}, s: {}, v: {}", eth.Nonce, eth.R.get_str(16),
                    eth.S.get_str(16), eth.V.get_str(10));
  }
  return h;
}

}  // namespace corvex::blockchain
