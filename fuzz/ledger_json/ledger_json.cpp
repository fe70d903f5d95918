// The ledger records' JSON as the chain RPC and the launcher's services send it: arbitrary
// text parsed as JSON and read as an Account (with its reserved funds and their service
// payments), Coins, a TxInput and each transaction record. Reading must refuse bad input
// with an error and never crash; whatever is read must write again and read back to the
// same JSON.
#include <cstdint>
#include <memory>
#include <string>

#include "chain/ledger/types/account.h"
#include "chain/ledger/types/tx_wire.h"

namespace {

using namespace corvex::ledger::types;
using nlohmann::ordered_json;

[[noreturn]] void Broken() { __builtin_trap(); }

template <typename T>
void Check(const ordered_json& j) {
  T v;
  auto st = v.UnmarshalJSON(j);
  if (!st) {
    if (st.error().message().empty()) Broken();
    return;
  }
  ordered_json out = v.MarshalJSON();
  T back;
  if (!back.UnmarshalJSON(out)) Broken();
  if (back.MarshalJSON() != out) Broken();
  (void)out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ordered_json j = ordered_json::parse(data, data + size, nullptr, false);
  if (j.is_discarded()) return 0;
  Check<Account>(j);
  Check<Coins>(j);
  Check<TxInput>(j);
  Check<SlashIntent>(j);
  Check<CoinbaseTx>(j);
  Check<SlashTx>(j);
  Check<SendTx>(j);
  Check<ReserveFundTx>(j);
  Check<ReleaseFundTx>(j);
  Check<ServicePaymentTx>(j);
  Check<SplitRuleTx>(j);
  Check<SmartContractTx>(j);
  Check<DepositStakeTx>(j);
  Check<WithdrawStakeTx>(j);
  Check<DepositStakeTxV2>(j);
  Check<StakeRewardDistributionTx>(j);
  return 0;
}
