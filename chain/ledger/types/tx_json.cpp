// The JSON forms of the twelve records. CoinbaseTx, SlashTx, ReserveFundTx,
// ReleaseFundTx, ServicePaymentTx, SplitRuleTx and SmartContractTx write their 64-bit
// numbers (and the gas price) as quoted decimals and demand them so; the others write
// plain JSON numbers. Byte strings are Base64; addresses "0x" hex.
#include "chain/ledger/types/json_fields.h"
#include "chain/ledger/types/tx.h"

namespace corvex::ledger::types {

namespace {

using nlohmann::ordered_json;

// Decodes j into a fresh record with read(fields, record) and keeps it on success.
template <typename T, typename Read>
Status DecodeInto(T* self, const ordered_json& j, std::string_view name, Read read) {
  // Reading into a fresh record keeps *self unchanged on failure, and on success leaves none of
  // its old values behind: a field that read does not set has its default.
  T tx;
  JsonFields f(j, name);
  read(f, tx);
  // The field calls inside read return nothing that is checked; their errors gather in f and come
  // out here. The record may be half filled until this passes, so the move has to come after it.
  if (Status st = f.Done(); !st) return st;
  *self = std::move(tx);
  return {};
}

// Text keeps every digit for readers that hold JSON numbers as doubles: 9007199254740993, which is
// 2^53 + 1, would be rounded there.
std::string Quoted(uint64_t v) { return std::to_string(v); }

// The stake records share one plain form.
template <typename T>
ordered_json StakeJSON(const T& tx) {
  // ordered_json keeps keys in the order they are first assigned, so the order of these lines is
  // the order in the output.
  ordered_json j = ordered_json::object();
  j["fee"] = tx.Fee.MarshalJSON();
  j["source"] = tx.Source.MarshalJSON();
  j["holder"] = tx.Holder.MarshalJSON();
  j["purpose"] = tx.Purpose;
  return j;
}

// Takes the caller's JsonFields instead of making its own, so that DepositStakeTxV2 can read its
// further fields through the same one and have a single Done() report on all of them.
template <typename T>
void ReadStake(JsonFields& f, T& tx) {
  f.Object("fee", &tx.Fee);
  f.Object("source", &tx.Source);
  f.Object("holder", &tx.Holder);
  // Number fills a 64-bit value, so the purpose passes through a local and is narrowed after the
  // limit of UINT8_MAX has been given. Starting from tx.Purpose keeps the record's default should
  // Number write nothing.
  uint64_t purpose = tx.Purpose;
  f.Number("purpose", UINT8_MAX, "uint8", &purpose);
  tx.Purpose = static_cast<core::StakePurpose>(purpose);
}

// A value without JSON content of its own: {} when present, null when absent.
template <typename T>
ordered_json OpaqueJSON(const std::optional<T>& v) {
  // The explicit null keeps the key in the output, so an absent value is shown and not left out.
  if (!v) return nullptr;
  return ordered_json::object();
}

}  // namespace

ordered_json CoinbaseTx::MarshalJSON() const {
  ordered_json j = ordered_json::object();
  j["proposer"] = Proposer.MarshalJSON();
  j["outputs"] = ObjectsJSON(Outputs);
  j["block_height"] = Quoted(BlockHeight);
  return j;
}
// The keys and the form of each field must mirror MarshalJSON: block_height is written by Quoted
// and so is read by f.Quoted, not f.Number. The same holds for the other pairs below.
Status CoinbaseTx::UnmarshalJSON(const ordered_json& j) {
  return DecodeInto(this, j, "CoinbaseTx", [](JsonFields& f, CoinbaseTx& tx) {
    f.Object("proposer", &tx.Proposer);
    f.Objects("outputs", &tx.Outputs);
    f.Quoted("block_height", &tx.BlockHeight);
  });
}

ordered_json SlashTx::MarshalJSON() const {
  ordered_json j = ordered_json::object();
  j["proposer"] = Proposer.MarshalJSON();
  j["slashed_address"] = SlashedAddress.MarshalText();
  j["reserve_sequence"] = Quoted(ReserveSequence);
  j["slash_proof"] = Base64Text(SlashProof);
  return j;
}
Status SlashTx::UnmarshalJSON(const ordered_json& j) {
  return DecodeInto(this, j, "SlashTx", [](JsonFields& f, SlashTx& tx) {
    f.Object("proposer", &tx.Proposer);
    f.Text("slashed_address", &tx.SlashedAddress);
    f.Quoted("reserve_sequence", &tx.ReserveSequence);
    f.Base64("slash_proof", &tx.SlashProof);
  });
}

ordered_json SendTx::MarshalJSON() const {
  ordered_json j = ordered_json::object();
  j["fee"] = Fee.MarshalJSON();
  j["inputs"] = ObjectsJSON(Inputs);
  j["outputs"] = ObjectsJSON(Outputs);
  return j;
}
Status SendTx::UnmarshalJSON(const ordered_json& j) {
  return DecodeInto(this, j, "SendTx", [](JsonFields& f, SendTx& tx) {
    f.Object("fee", &tx.Fee);
    f.Objects("inputs", &tx.Inputs);
    f.Objects("outputs", &tx.Outputs);
  });
}

ordered_json ReserveFundTx::MarshalJSON() const {
  ordered_json j = ordered_json::object();
  j["fee"] = Fee.MarshalJSON();
  j["source"] = Source.MarshalJSON();
  j["collateral"] = Collateral.MarshalJSON();
  // The vector converts straight to an array of strings; an empty one gives [].
  j["resource_ids"] = ResourceIDs;
  j["duration"] = Quoted(Duration);
  return j;
}
Status ReserveFundTx::UnmarshalJSON(const ordered_json& j) {
  return DecodeInto(this, j, "ReserveFundTx", [](JsonFields& f, ReserveFundTx& tx) {
    f.Object("fee", &tx.Fee);
    f.Object("source", &tx.Source);
    f.Object("collateral", &tx.Collateral);
    f.Strings("resource_ids", &tx.ResourceIDs);
    f.Quoted("duration", &tx.Duration);
  });
}

ordered_json ReleaseFundTx::MarshalJSON() const {
  ordered_json j = ordered_json::object();
  j["fee"] = Fee.MarshalJSON();
  j["source"] = Source.MarshalJSON();
  j["reserve_sequence"] = Quoted(ReserveSequence);
  return j;
}
Status ReleaseFundTx::UnmarshalJSON(const ordered_json& j) {
  return DecodeInto(this, j, "ReleaseFundTx", [](JsonFields& f, ReleaseFundTx& tx) {
    f.Object("fee", &tx.Fee);
    f.Object("source", &tx.Source);
    f.Quoted("reserve_sequence", &tx.ReserveSequence);
  });
}

ordered_json ServicePaymentTx::MarshalJSON() const {
  ordered_json j = ordered_json::object();
  j["fee"] = Fee.MarshalJSON();
  j["source"] = Source.MarshalJSON();
  j["target"] = Target.MarshalJSON();
  j["payment_sequence"] = Quoted(PaymentSequence);
  j["reserve_sequence"] = Quoted(ReserveSequence);
  // The ID goes in as raw text, so it should be valid UTF-8: nlohmann's dump() throws by default
  // on other bytes.
  j["resource_id"] = ResourceID;
  return j;
}
Status ServicePaymentTx::UnmarshalJSON(const ordered_json& j) {
  return DecodeInto(this, j, "ServicePaymentTx", [](JsonFields& f, ServicePaymentTx& tx) {
    f.Object("fee", &tx.Fee);
    f.Object("source", &tx.Source);
    f.Object("target", &tx.Target);
    f.Quoted("payment_sequence", &tx.PaymentSequence);
    f.Quoted("reserve_sequence", &tx.ReserveSequence);
    f.String("resource_id", &tx.ResourceID);
  });
}

ordered_json SplitRuleTx::MarshalJSON() const {
  ordered_json j = ordered_json::object();
  j["fee"] = Fee.MarshalJSON();
  j["resource_id"] = ResourceID;
  j["initiator"] = Initiator.MarshalJSON();
  j["splits"] = ObjectsJSON(Splits);
  j["duration"] = Quoted(Duration);
  return j;
}
Status SplitRuleTx::UnmarshalJSON(const ordered_json& j) {
  return DecodeInto(this, j, "SplitRuleTx", [](JsonFields& f, SplitRuleTx& tx) {
    f.Object("fee", &tx.Fee);
    f.String("resource_id", &tx.ResourceID);
    f.Object("initiator", &tx.Initiator);
    f.Objects("splits", &tx.Splits);
    f.Quoted("duration", &tx.Duration);
  });
}

ordered_json SmartContractTx::MarshalJSON() const {
  ordered_json j = ordered_json::object();
  j["from"] = From.MarshalJSON();
  j["to"] = To.MarshalJSON();
  j["gas_limit"] = Quoted(GasLimit);
  // GasPrice has no upper bound, so it cannot go through Quoted, which takes 64 bits. Its decimal
  // digits become the string directly, "0" for zero, and QuotedBig reads them back.
  j["gas_price"] = GasPrice.get_str(10);
  j["data"] = Base64Text(Data);
  return j;
}
Status SmartContractTx::UnmarshalJSON(const ordered_json& j) {
  return DecodeInto(this, j, "SmartContractTx", [](JsonFields& f, SmartContractTx& tx) {
    f.Object("from", &tx.From);
    f.Object("to", &tx.To);
    f.Quoted("gas_limit", &tx.GasLimit);
    f.QuotedBig("gas_price", &tx.GasPrice);
    f.Base64("data", &tx.Data);
  });
}

ordered_json DepositStakeTx::MarshalJSON() const { return StakeJSON(*this); }
Status DepositStakeTx::UnmarshalJSON(const ordered_json& j) {
  // The template argument must be spelled out: DecodeInto deduces the type of read from what it is
  // given, and a bare template name has none.
  return DecodeInto(this, j, "DepositStakeTx", ReadStake<DepositStakeTx>);
}

// The object has the same keys as a DepositStakeTx and nothing in it names the type, so whoever
// reads it must already know which record to decode into.
ordered_json WithdrawStakeTx::MarshalJSON() const { return StakeJSON(*this); }
Status WithdrawStakeTx::UnmarshalJSON(const ordered_json& j) {
  return DecodeInto(this, j, "WithdrawStakeTx", ReadStake<WithdrawStakeTx>);
}

// The four shared keys come first, then three that are spelled like the C++ fields and not in
// lower case; UnmarshalJSON looks for exactly these spellings.
ordered_json DepositStakeTxV2::MarshalJSON() const {
  ordered_json j = StakeJSON(*this);
  // This JSON shows only whether the BLS key and its proof are there. Their bytes travel in the
  // RLP form, so the JSON alone cannot rebuild a signed record.
  j["BlsPubkey"] = OpaqueJSON(BlsPubkey);
  j["BlsPop"] = OpaqueJSON(BlsPop);
  j["HolderSig"] = SignatureJSON(HolderSig);
  return j;
}
Status DepositStakeTxV2::UnmarshalJSON(const ordered_json& j) {
  return DecodeInto(this, j, "DepositStakeTxV2", [](JsonFields& f, DepositStakeTxV2& tx) {
    ReadStake(f, tx);
    f.Opaque("BlsPubkey", &tx.BlsPubkey);
    f.Opaque("BlsPop", &tx.BlsPop);
    f.Signature("HolderSig", &tx.HolderSig);
  });
}

ordered_json StakeRewardDistributionTx::MarshalJSON() const {
  ordered_json j = ordered_json::object();
  j["fee"] = Fee.MarshalJSON();
  j["holder"] = Holder.MarshalJSON();
  j["beneficiary"] = Beneficiary.MarshalJSON();
  // Written as a plain number, unlike the quoted 64-bit fields above, and read back with Number; a
  // change to one side needs the same change to the other.
  j["split_basis_point"] = SplitBasisPoint;
  return j;
}
Status StakeRewardDistributionTx::UnmarshalJSON(const ordered_json& j) {
  return DecodeInto(this, j, "StakeRewardDistributionTx",
                    [](JsonFields& f, StakeRewardDistributionTx& tx) {
                      f.Object("fee", &tx.Fee);
                      f.Object("holder", &tx.Holder);
                      f.Object("beneficiary", &tx.Beneficiary);
                      // The limit is the full range of the field, so Number can write straight
                      // into it without the local that ReadStake needs.
                      f.Number("split_basis_point", UINT64_MAX, "uint64", &tx.SplitBasisPoint);
                    });
}

}  // namespace corvex::ledger::types
