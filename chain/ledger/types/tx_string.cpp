// The text forms of the twelve records, for log lines. Addresses print in the EIP-55
// form, lists as "[a b c]", an absent amount as "<nil>".
#include <fmt/format.h>

#include <string>
#include <vector>

#include "chain/common/hex.h"
#include "chain/ledger/types/tx.h"

namespace corvex::ledger::types {

namespace {

// Joins items with single spaces, so {"rid-a", "rid-b"} gives "[rid-a rid-b]" and an empty vector
// "[]". Strings go in unquoted: an item that itself holds a space can't be told from two items.
template <typename T>
std::string ListText(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    // The choice has to be made at compile time: std::string has no String() method, so a plain if
    // would not compile for a list of strings.
    if constexpr (std::is_same_v<T, std::string>)
      out += items[i];
    else
      out += items[i].String();
  }
  return out + "]";
}

// Tests presence, not value: an amount of zero prints "0", and only an unset optional prints
// "<nil>".
std::string AmountText(const std::optional<mpz_class>& v) {
  return v ? v->get_str(10) : std::string("<nil>");
}

// The address bytes as a list of decimal numbers, "[1 2 ... 20]".
std::string ByteListText(const common::Address& a) {
  std::string out = "[";
  for (size_t i = 0; i < a.size(); ++i) {
    if (i > 0) out += ' ';
    // std::to_string promotes the byte to an integer, so 0x11 prints as "17"; appending the byte
    // itself would add one raw character.
    out += std::to_string(a[i]);
  }
  return out + "]";
}

// Only an unset optional gives "<nil>". A point that is present but empty, as decoding the wire
// form leaves it, prints through its own String().
template <typename T>
std::string PointText(const std::optional<T>& v) {
  return v ? v->String() : std::string("<nil>");
}

}  // namespace

std::string CoinbaseTx::String() const {
  // Doubled braces are fmt's escape for one literal brace. The "0x0" is fixed text in the sender's
  // place; the proposer and the block height are not printed.
  return fmt::format("CoinbaseTx{{0x0->{}}}", ListText(Outputs));
}

std::string SlashTx::String() const {
  // The two addresses print differently: the slashed one in hex, the proposer as decimal bytes
  // through ByteListText.
  return fmt::format("SlashTx{{{}->{}, reserve_sequence: {}, slash_proof: {}}}",
                     SlashedAddress.Hex(), ByteListText(Proposer.Address), ReserveSequence,
                     common::Bytes2Hex(SlashProof));
}

std::string SendTx::String() const {
  return fmt::format("SendTx{{fee: {}, {}->{}}}", Fee.String(), ListText(Inputs),
                     ListText(Outputs));
}

std::string ReserveFundTx::String() const {
  return fmt::format(
      "ReserveFundTx{{fee: {}, source: {}, collateral: {}, resource_ids: {}, duration: {}}}",
      Fee.String(), Source.String(), Collateral.String(), ListText(ResourceIDs), Duration);
}

std::string ReleaseFundTx::String() const {
  return fmt::format("ReleaseFundTx{{fee: {}, source: {}, reserve_sequence: {}}}", Fee.String(),
                     Source.String(), ReserveSequence);
}

std::string ServicePaymentTx::String() const {
  return fmt::format(
      "ServicePaymentTx{{fee: {}, source: {}, target: {}, reserve_sequence: {}, resource_id: "
      "{}}}",
      Fee.String(), Source.String(), Target.String(), ReserveSequence, ResourceID);
}

std::string SplitRuleTx::String() const {
  return fmt::format(
      "SplitRuleTx{{fee: {}, resource_id: {}, initiator: {}, splits: {}, duration: {}}}",
      Fee.String(), ResourceID, Initiator.String(), ListText(Splits), Duration);
}

std::string SmartContractTx::String() const {
  // Of the sender's coins only ZoltWei is shown, as the value. GasPrice is a plain number rather
  // than an optional, so it needs no AmountText.
  return fmt::format(
      "SmartContractTx{{{} -> {}, value: {}, gas_limit: {}, gas_price: {}, data: {}}}",
      From.Address.Hex(), To.Address.Hex(), AmountText(From.Coins.ZoltWei), GasLimit,
      GasPrice.get_str(10), Data.String());
}

std::string DepositStakeTx::String() const {
  // The stake is the CorvexWei part of the source's coins; the fee is not printed.
  return fmt::format("DepositStakeTx{{{} -> {}, stake: {}, purpose: {}}}", Source.Address.Hex(),
                     Holder.Address.Hex(), AmountText(Source.Coins.CorvexWei), Purpose);
}

std::string WithdrawStakeTx::String() const {
  // Arguments come in the same order as for a deposit; only the arrow turns, since the stake goes
  // from the holder back to the source.
  return fmt::format("WithdrawStakeTx{{{} <- {}, stake: {}, purpose: {}}}", Source.Address.Hex(),
                     Holder.Address.Hex(), AmountText(Source.Coins.CorvexWei), Purpose);
}

std::string DepositStakeTxV2::String() const {
  // Both points are optional and so go through PointText; a record without them still prints.
  // HolderSig is not part of the text.
  return fmt::format(
      "DepositStakeTxV2{{{} -> {}, stake: {}, purpose: {}, BlsPubkey: {}, BlsPop: {}}}",
      Source.Address.Hex(), Holder.Address.Hex(), AmountText(Source.Coins.CorvexWei), Purpose,
      PointText(BlsPubkey), PointText(BlsPop));
}

std::string StakeRewardDistributionTx::String() const {
  return fmt::format(
      "StakeRewardDistributionTx{{holder: {}, beneficiary: {}, split_basis_point: {}}}",
      Holder.Address.Hex(), Beneficiary.Address.Hex(), SplitBasisPoint);
}

}  // namespace corvex::ledger::types
