// The relay node's older build of the stake-reward-distribution transaction (type 11):
// the chain node's four fields followed by a fifth, Purpose.
//
//   wire form: 0b, then the RLP list [Fee, Holder, Beneficiary, SplitBasisPoint, Purpose]
//   JSON:      {"fee", "holder", "beneficiary", "split_basis_point", "purpose"}
//
// The chain node's four-item body does not decode into this record (the codec's
// too-few-elements error), and this five-item body is not one of the chain node's
// records: the two builds do not read each other's transactions of this type.
//
// Thread safety: a plain record without locks, changed by one thread at a time.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "chain/common/address.h"
#include "chain/common/bytes.h"
#include "chain/ledger/types/tx.h"
#include "chain/rlp/rlp.h"
#include "platform/error/error.h"

namespace corvex::ledger::types::older {

struct StakeRewardDistributionTx final : Tx {
  Coins Fee;
  TxInput Holder;
  TxOutput Beneficiary;
  uint64_t SplitBasisPoint = 0;
  uint8_t Purpose = 0;

  // The chain ID's RLP, then the wire form with the holder's signature left out, wrapped
  // as the chain's sign bytes are; the record itself is not changed.
  common::Bytes SignBytes(std::string_view chainID) const override;
  // Stores sig as the holder's when addr is the holder's address.
  bool SetSignature(const common::Address& addr, const crypto::Signature& sig);
  // "StakeRewardDistributionTx{holder: <addr>, beneficiary: <addr>, split_basis_point: <n>,
  // purpose: <n>}", the addresses in their EIP-55 form.
  std::string String() const override;
  nlohmann::ordered_json MarshalJSON() const override;
  Status UnmarshalJSON(const nlohmann::ordered_json& j) override;
};
CORVEX_RLP_RECORD(StakeRewardDistributionTx, "types.StakeRewardDistributionTx", Fee, Holder,
                  Beneficiary, SplitBasisPoint, Purpose);

// The wire form above (type code 11); a negative amount fails with the encoder's error.
Expected<common::Bytes> TxToBytes(const StakeRewardDistributionTx& tx);

}  // namespace corvex::ledger::types::older
