#include "chain/ledger/types/older/stake_reward_distribution.h"

#include <fmt/format.h>

#include "chain/ledger/types/json_fields.h"
#include "chain/ledger/types/sign_bytes.h"
#include "chain/ledger/types/tx_wire.h"

namespace corvex::ledger::types::older {

namespace {

// The chain node's record of the same first four fields, whose JSON form this one extends.
types::StakeRewardDistributionTx FourFields(const StakeRewardDistributionTx& tx) {
  types::StakeRewardDistributionTx four;
  four.Fee = tx.Fee;
  four.Holder = tx.Holder;
  four.Beneficiary = tx.Beneficiary;
  four.SplitBasisPoint = tx.SplitBasisPoint;
  return four;
}

}  // namespace

Expected<common::Bytes> TxToBytes(const StakeRewardDistributionTx& tx) {
  return EncodeTxWire(TxStakeRewardDistribution, tx);
}

common::Bytes StakeRewardDistributionTx::SignBytes(std::string_view chainID) const {
  // A copy with the signature left out, so the record may be read meanwhile.
  StakeRewardDistributionTx copy = *this;
  copy.Holder.Signature.reset();
  auto wire = TxToBytes(copy);
  if (!wire) return EncodeToSignBytes(chainID, {});
  return EncodeToSignBytes(chainID, *wire);
}

bool StakeRewardDistributionTx::SetSignature(const common::Address& addr,
                                             const crypto::Signature& sig) {
  if (Holder.Address != addr) return false;
  Holder.Signature = sig;
  return true;
}

std::string StakeRewardDistributionTx::String() const {
  return fmt::format(
      "StakeRewardDistributionTx{{holder: {}, beneficiary: {}, split_basis_point: {}, "
      "purpose: {}}}",
      Holder.Address.Hex(), Beneficiary.Address.Hex(), SplitBasisPoint,
      static_cast<unsigned>(Purpose));
}

nlohmann::ordered_json StakeRewardDistributionTx::MarshalJSON() const {
  nlohmann::ordered_json j = FourFields(*this).MarshalJSON();
  j["purpose"] = Purpose;
  return j;
}

Status StakeRewardDistributionTx::UnmarshalJSON(const nlohmann::ordered_json& j) {
  // Read into a fresh record, as the chain node's records are, so a failure leaves this
  // one as it was.
  StakeRewardDistributionTx tx;
  JsonFields f(j, "StakeRewardDistributionTx");
  f.Object("fee", &tx.Fee);
  f.Object("holder", &tx.Holder);
  f.Object("beneficiary", &tx.Beneficiary);
  f.Number("split_basis_point", UINT64_MAX, "uint64", &tx.SplitBasisPoint);
  uint64_t purpose = 0;
  f.Number("purpose", UINT8_MAX, "uint8", &purpose);
  if (Status st = f.Done(); !st) return st;
  tx.Purpose = static_cast<uint8_t>(purpose);
  *this = std::move(tx);
  return {};
}

}  // namespace corvex::ledger::types::older
