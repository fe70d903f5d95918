/*
 * Moves coins through the life of a reserved fund: ReserveFund takes collateral and fund out of
 * the balance, TransferReservedFund pays receivers from the fund, and a release puts the unused
 * part and the collateral back. The caller runs the matching Check* method first, since heights,
 * payment sequences and the balance are tested only there. The recorded payments serve both the
 * sequence check and the proof of overspending. Each JSON decoder fills a fresh record and assigns
 * it only after Done reports success, so a failed decode leaves the target as it was.
 */
#include "chain/ledger/types/account.h"

#include <fmt/format.h>

#include <algorithm>

#include "chain/common/hex.h"
#include "chain/ledger/types/eth.h"
#include "chain/ledger/types/json_fields.h"

namespace corvex::ledger::types {

namespace {

using nlohmann::ordered_json;

Coins ZeroCoins() { return NewCoins(0, 0); }

std::string StringList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
ordered_json Strings(const std::vector<std::string>& items) {
  ordered_json a = ordered_json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

}  // namespace

// ---- TransferRecord ----

ordered_json TransferRecord::MarshalJSON() const {
  ordered_json j = ordered_json::object();
  j["service_payment"] = ServicePayment.MarshalJSON();
  return j;
}

Status TransferRecord::UnmarshalJSON(const ordered_json& j) {
  TransferRecord r;
  JsonFields f(j, "TransferRecord");
  f.Object("service_payment", &r.ServicePayment);
  if (Status st = f.Done(); !st) return st;
  *this = std::move(r);
  return {};
}

// ---- ReservedFund ----

Coins ReservedFund::RemainingFund() const {
  Coins rest = InitialFund.Minus(UsedFund);
  // One negative token clears both: 10 and 5 reserved with 4 and 6 used leaves 6 and -1, which
  // gives zero coins and not 6 and 0.
  return rest.IsNonnegative() ? rest : ZeroCoins();
}

Status ReservedFund::VerifyPaymentSequence(const common::Address& target,
                                           uint64_t paymentSequence) const {
  // Starting at 0 means that the first payment to a target needs at least sequence 1. With 3 and 5
  // recorded, 5 is refused with "expected at least 6", while 9 passes, because gaps are allowed.
  uint64_t current = 0;
  for (const TransferRecord& r : TransferRecords) {
    const ServicePaymentTx& p = r.ServicePayment;
    // Only payments to the same target count, so each receiver has a sequence of its own within
    // the fund.
    if (p.Target.Address == target) current = std::max(current, p.PaymentSequence);
  }
  if (paymentSequence > current) return {};
  // %X of an address: its bytes in upper-case hex.
  std::string addr = common::Bytes2Hex(target);
  std::transform(addr.begin(), addr.end(), addr.begin(), ::toupper);
  return Fail(fmt::format("Invalid payment sequence for address {}: {}, expected at least {}", addr,
                          paymentSequence, current + 1));
}

// The record raises the lowest sequence that VerifyPaymentSequence accepts for this target, and it
// becomes part of the proof if a later payment overspends the fund.
void ReservedFund::RecordTransfer(const ServicePaymentTx& payment) {
  TransferRecords.push_back(TransferRecord{payment});
}

bool ReservedFund::HasResourceID(std::string_view resourceID) const {
  return std::find(ResourceIDs.begin(), ResourceIDs.end(), resourceID) != ResourceIDs.end();
}

std::string ReservedFund::String() const {
  // Doubled braces print as single ones. The transfer records appear only as a count.
  return fmt::format(
      "{{Collateral: {}, InitialFund: {}, UsedFund: {}, ResourceIDs: {}, EndBlockHeight: {}, "
      "ReserveSequence: {}, TransferRecords: {}}}",
      Collateral.String(), InitialFund.String(), UsedFund.String(), StringList(ResourceIDs),
      EndBlockHeight, ReserveSequence, TransferRecords.size());
}

ordered_json ReservedFund::MarshalJSON() const {
  ordered_json j = ordered_json::object();
  j["collateral"] = Collateral.MarshalJSON();
  j["initial_fund"] = InitialFund.MarshalJSON();
  j["used_fund"] = UsedFund.MarshalJSON();
  j["resource_ids"] = Strings(ResourceIDs);
  // Written as a decimal string, since a JSON reader that holds numbers as doubles loses digits
  // above 2^53.
  j["end_block_height"] = std::to_string(EndBlockHeight);
  j["reserve_sequence"] = std::to_string(ReserveSequence);
  j["transfer_records"] = ObjectsJSON(TransferRecords);
  return j;
}

Status ReservedFund::UnmarshalJSON(const ordered_json& j) {
  ReservedFund r;
  JsonFields f(j, "ReservedFund");
  f.Object("collateral", &r.Collateral);
  f.Object("initial_fund", &r.InitialFund);
  f.Object("used_fund", &r.UsedFund);
  f.Strings("resource_ids", &r.ResourceIDs);
  f.Quoted("end_block_height", &r.EndBlockHeight);
  f.Quoted("reserve_sequence", &r.ReserveSequence);
  f.Objects("transfer_records", &r.TransferRecords);
  if (Status st = f.Done(); !st) return st;
  *this = std::move(r);
  return {};
}

// ---- OverspendingProof and SlashIntent ----

ordered_json OverspendingProof::MarshalJSON() const {
  ordered_json j = ordered_json::object();
  // The keys here are spelled like the fields, unlike the snake_case keys of ReservedFund;
  // UnmarshalJSON looks up the same spelling, so both must change together.
  j["ReserveSequence"] = std::to_string(ReserveSequence);
  j["ServicePayments"] = ObjectsJSON(ServicePayments);
  return j;
}

Status OverspendingProof::UnmarshalJSON(const ordered_json& j) {
  OverspendingProof p;
  JsonFields f(j, "OverspendingProof");
  f.Quoted("ReserveSequence", &p.ReserveSequence);
  f.Objects("ServicePayments", &p.ServicePayments);
  if (Status st = f.Done(); !st) return st;
  *this = std::move(p);
  return {};
}

std::string SlashIntent::String() const {
  return fmt::format("SlashIntent{{{} {} {}}}", Address.Hex(), ReserveSequence,
                     common::Bytes2Hex(Proof));
}

ordered_json SlashIntent::MarshalJSON() const {
  ordered_json j = ordered_json::object();
  j["Address"] = Address.MarshalText();
  j["ReserveSequence"] = std::to_string(ReserveSequence);
  // The proof is base64 here but hex in String, so the two outputs cannot be compared directly.
  j["Proof"] = Base64Text(Proof);
  return j;
}

Status SlashIntent::UnmarshalJSON(const ordered_json& j) {
  SlashIntent s;
  JsonFields f(j, "SlashIntent");
  f.Text("Address", &s.Address);
  f.Quoted("ReserveSequence", &s.ReserveSequence);
  f.Base64("Proof", &s.Proof);
  if (Status st = f.Done(); !st) return st;
  *this = std::move(s);
  return {};
}

std::string SlashIntentString(const SlashIntent* si) {
  return si ? si->String() : "nil-SlashIntent";
}

// ---- Account: the reserve rules ----

Status Account::CheckReserveFund(const Coins& collateral, const Coins& fund, uint64_t duration,
                                 uint64_t reserveSequence) const {
  // Both bounds are allowed values: 300 and 43200 pass, 299 and 43201 do not.
  if (duration < MinimumFundReserveDuration || duration > MaximumFundReserveDuration)
    return Fail("Duration is out of permitted range");
  if (!collateral.IsNonnegative()) return Fail("Invalid collateral");
  if (!fund.IsNonnegative()) return Fail("Invalid fund");
  // ReserveFund takes both amounts, so their sum has to be covered: a balance of 100 is not enough
  // for a collateral of 60 and a fund of 50.
  if (!Balance.IsGTE(collateral.Plus(fund))) return Fail("Not enough balance");
  // Equal amounts differ by zero, which is not positive, so they are refused too.
  if (!collateral.Minus(fund).IsPositive())
    return Fail("Collateral should be strictly greater than the fund");
  // The new sequence must exceed that of every fund still in the list, not just the last one:
  // beside funds 3 and 7 it has to be at least 8.
  for (const ReservedFund& rf : ReservedFunds) {
    if (rf.ReserveSequence >= reserveSequence)
      return Fail("ReserveSequence should be strictly increasing");
  }
  return {};
}

void Account::ReserveFund(const Coins& collateral, const Coins& fund,
                          std::vector<std::string> resourceIDs, uint64_t endBlockHeight,
                          uint64_t reserveSequence) {
  ReservedFund rf;
  rf.Collateral = collateral.NoNil();
  rf.InitialFund = fund.NoNil();
  rf.UsedFund = ZeroCoins();
  rf.ResourceIDs = std::move(resourceIDs);
  rf.EndBlockHeight = endBlockHeight;
  rf.ReserveSequence = reserveSequence;
  ReservedFunds.push_back(std::move(rf));
  // Relies on CheckReserveFund having shown that the balance covers both amounts; the subtraction
  // has no lower limit of its own.
  Balance = Balance.Minus(collateral).Minus(fund);
}

Status Account::CheckReleaseFund(uint64_t currentBlockHeight, uint64_t reserveSequence) const {
  for (const ReservedFund& rf : ReservedFunds) {
    if (rf.ReserveSequence != reserveSequence) continue;
    // A fund ending at 1000 can be released from 1005 on, and 1004 is refused.
    // CheckTransferReservedFund still accepts payments at 1000, so the period in which a fund can
    // pay is over before its release.
    uint64_t from = rf.EndBlockHeight + ReservedFundFreezePeriodDuration;
    if (currentBlockHeight >= from) return {};
    return Fail(fmt::format("Fund cannot be released until blockheight {}", from));
  }
  return Fail("No matching ReserveSequence");
}

void Account::ReleaseFund(uint64_t, uint64_t reserveSequence) {
  auto it = std::find_if(ReservedFunds.begin(), ReservedFunds.end(), [&](const ReservedFund& rf) {
    return rf.ReserveSequence == reserveSequence;
  });
  if (it == ReservedFunds.end()) return;
  // The credit comes before the erase, which invalidates the iterator. With collateral 101, fund
  // 100 and 30 used, 70 + 101 = 171 goes back to the balance.
  Balance = Balance.Plus(it->RemainingFund()).Plus(it->Collateral);
  ReservedFunds.erase(it);
}

void Account::ReleaseExpiredFunds(uint64_t currentBlockHeight) {
  std::vector<ReservedFund> kept;
  for (ReservedFund& rf : ReservedFunds) {
    // The same limit as in CheckReleaseFund, so both ways of releasing agree on the first possible
    // height. Funds that stay keep their order.
    if (currentBlockHeight < rf.EndBlockHeight + ReservedFundFreezePeriodDuration) {
      kept.push_back(std::move(rf));
      continue;
    }
    Balance = Balance.Plus(rf.RemainingFund()).Plus(rf.Collateral);
  }
  // Replaces the whole list, which by now holds moved-from entries and funds already credited;
  // leaving those in place would let them be credited again.
  ReservedFunds = std::move(kept);
}

Status Account::CheckTransferReservedFund(const Account& target, const Coins&,
                                          uint64_t paymentSequence, uint64_t currentBlockHeight,
                                          uint64_t reserveSequence) const {
  for (const ReservedFund& rf : ReservedFunds) {
    if (rf.ReserveSequence != reserveSequence) continue;
    // The end height itself still pays: a fund ending at 1000 expires at 1001.
    if (rf.EndBlockHeight < currentBlockHeight) return Fail("Already expired");
    // The first fund with this sequence decides. Success says nothing about the amount or the
    // resource ID, which are looked at only in TransferReservedFund.
    return rf.VerifyPaymentSequence(target.Address, paymentSequence);
  }
  return Fail(fmt::format("No matching ReservedFund with reserveSequence {}", reserveSequence));
}

std::pair<bool, SlashIntent> Account::TransferReservedFund(
    const std::vector<std::pair<Account*, Coins>>& split, uint64_t, uint64_t reserveSequence,
    const ServicePaymentTx& servicePayment) {
  // Sequence and resource ID must match in the same fund, so the right sequence with a resource it
  // does not list finds nothing.
  auto it = std::find_if(ReservedFunds.begin(), ReservedFunds.end(), [&](const ReservedFund& rf) {
    return rf.ReserveSequence == reserveSequence && rf.HasResourceID(servicePayment.ResourceID);
  });
  if (it == ReservedFunds.end()) return {false, SlashIntent{}};
  ReservedFund& rf = *it;

  Coins total = ZeroCoins();
  for (const auto& [acc, coins] : split) total = total.Plus(coins);

  // The split is judged as a whole before any receiver is credited. With 100 reserved and 70 used,
  // shares of 20 and 15 need 35 against 30 left, so neither is paid and the intent is returned.
  if (!rf.RemainingFund().IsGTE(total)) {
    OverspendingProof proof;
    proof.ReserveSequence = rf.ReserveSequence;
    for (const TransferRecord& r : rf.TransferRecords)
      proof.ServicePayments.push_back(r.ServicePayment);
    // The refused payment is not among the transfer records, so it is added by hand; without it
    // the listed payments would not exceed the fund.
    proof.ServicePayments.push_back(servicePayment);
    SlashIntent intent;
    intent.Address = Address;
    intent.ReserveSequence = rf.ReserveSequence;
    // A payment that cannot be encoded (a negative amount) leaves the proof empty.
    if (auto enc = rlp::EncodeToBytes(proof)) intent.Proof = common::Bytes(std::move(*enc));
    return {true, std::move(intent)};
  }

  // The test above keeps the used amount within the initial fund, so RemainingFund does not need
  // its zero floor after this step.
  rf.UsedFund = rf.UsedFund.Plus(total);
  for (const auto& [acc, coins] : split) {
    if (acc != nullptr) acc->Balance = acc->Balance.Plus(coins);
  }
  // Only a paid transfer gets here, so a refused payment does not raise the sequence expected from
  // its target.
  rf.RecordTransfer(servicePayment);
  return {false, SlashIntent{}};
}

// ---- Account: the rest ----

bool Account::IsASmartContract() const { return CodeHash != EmptyCodeHash(); }

std::string Account::String() const {
  std::string funds = "[";
  for (size_t i = 0; i < ReservedFunds.size(); ++i)
    funds += (i ? " " : "") + ReservedFunds[i].String();
  funds += "]";
  return fmt::format("Account{{{} {} {} {}}}", Address.Hex(), Sequence, Balance.String(), funds);
}

std::shared_ptr<Account> CopyAccount(const Account* acc) { return acc ? acc->Copy() : nullptr; }

std::string AccountString(const Account* acc) { return acc ? acc->String() : "nil-Account"; }

ordered_json Account::MarshalJSON() const {
  ordered_json j = ordered_json::object();
  j["sequence"] = std::to_string(Sequence);
  j["coins"] = Balance.MarshalJSON();
  j["reserved_funds"] = ObjectsJSON(ReservedFunds);
  j["last_updated_block_height"] = std::to_string(LastUpdatedBlockHeight);
  j["root"] = Root.Hex();
  j["code"] = CodeHash.Hex();
  return j;
}

// A caller that still needs the address has to keep it and set it again, because the final
// assignment overwrites it as well.
Status Account::UnmarshalJSON(const ordered_json& j) {
  Account a;
  JsonFields f(j, "Account");
  f.Quoted("sequence", &a.Sequence);
  f.Object("coins", &a.Balance);
  f.Objects("reserved_funds", &a.ReservedFunds);
  f.Quoted("last_updated_block_height", &a.LastUpdatedBlockHeight);
  f.Text("root", &a.Root);
  f.Text("code", &a.CodeHash);
  if (Status st = f.Done(); !st) return st;
  *this = std::move(a);
  return {};
}

}  // namespace corvex::ledger::types
