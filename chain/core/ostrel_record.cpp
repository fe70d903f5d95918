// Ostrel: the record of one staked node, its stake operations and text and JSON forms.
#include <fmt/format.h>

#include "chain/core/ostrel.h"

namespace corvex::core {

namespace {

// A record made without a holder (or cleared by its owner) has no stakes to act on.
Error NoHolder() { return Error("Ostrel record has no stake holder"); }

}  // namespace

// The holder is shared, not copied: stake changes made through this record are seen by whoever
// else keeps the pointer. A null holder is accepted, and the methods below handle it.
std::shared_ptr<Ostrel> NewOstrel(std::shared_ptr<StakeHolder> holder,
                                  const crypto::bls::PublicKey& pubkey) {
  auto o = std::make_shared<Ostrel>();
  o->StakeHolder = std::move(holder);
  o->Pubkey = pubkey;
  return o;
}

Expected<std::shared_ptr<Stake>> Ostrel::GetStake(const common::Address& source,
                                                  bool withdrawnOnly) const {
  if (!StakeHolder) return Fail(NoHolder());
  return StakeHolder->getStake(source, withdrawnOnly);
}

Status Ostrel::DepositStake(const common::Address& source, const mpz_class& amount) {
  if (!StakeHolder) return Fail(NoHolder());
  return StakeHolder->depositStake(source, amount);
}

Expected<std::shared_ptr<Stake>> Ostrel::WithdrawStake(const common::Address& source,
                                                       uint64_t currentHeight) {
  if (!StakeHolder) return Fail(NoHolder());
  return StakeHolder->withdrawStake(source, currentHeight);
}

Expected<std::shared_ptr<Stake>> Ostrel::ReturnStake(const common::Address& source,
                                                     uint64_t currentHeight) {
  if (!StakeHolder) return Fail(NoHolder());
  return StakeHolder->returnStake(source, currentHeight);
}

// Unlike the stake operations, a missing holder is no error here and counts as a total of 0.
mpz_class Ostrel::TotalStake() const {
  if (!StakeHolder) return mpz_class(0);
  return StakeHolder->TotalStake();
}

std::string Ostrel::String() const {
  common::Address holder;
  std::vector<std::shared_ptr<Stake>> none;
  const auto& stakes = StakeHolder ? StakeHolder->Stakes : none;
  if (StakeHolder) holder = StakeHolder->Holder;
  return fmt::format("{{holder: {}, pubkey: {}, stakes :{}}}", holder.Hex(), Pubkey.String(),
                     StakesString(stakes));
}

nlohmann::ordered_json Ostrel::MarshalJSON() const {
  if (!StakeHolder) return nlohmann::ordered_json::object();
  return StakeHolder->MarshalJSON();
}

Status Ostrel::UnmarshalJSON(const nlohmann::ordered_json& j) {
  // Parsing goes into a fresh holder that replaces the old one only on success, so a bad document
  // leaves the record as it was. The type is written core::StakeHolder because the member of the
  // same name hides it here.
  auto holder = std::make_shared<core::StakeHolder>();
  if (auto st = holder->UnmarshalJSON(j); !st) return st;
  StakeHolder = std::move(holder);
  // The JSON form carries no key, so the old one is dropped instead of being left beside a holder
  // it may not belong to.
  Pubkey = crypto::bls::PublicKey();
  return {};
}

}  // namespace corvex::core
