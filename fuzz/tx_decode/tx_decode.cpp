// Transactions from peers and the chain RPC: arbitrary bytes into TxFromBytes. Decoding
// must refuse bad bytes with an error and never crash; a decoded record must encode
// again, sign, print and go through its JSON form, and its encoding must read back to
// the same bytes. Apart from a V2 deposit (whose BLS values are read from the first
// bytes of their strings), the encoding must equal the input's leading bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "chain/ledger/types/older/stake_reward_distribution.h"
#include "chain/ledger/types/tx_wire.h"

namespace {

using namespace corvex;
using namespace corvex::ledger::types;

[[noreturn]] void Broken() { __builtin_trap(); }

void Exercise(Tx& tx) {
  if (auto* sp = dynamic_cast<ServicePaymentTx*>(&tx)) {
    (void)sp->SourceSignBytes("mainnet");
    (void)sp->TargetSignBytes("mainnet");
  } else {
    (void)tx.SignBytes("mainnet");
  }
  if (auto* sc = dynamic_cast<SmartContractTx*>(&tx)) {
    (void)sc->EthSigningHash("qrsub1000", 17790756);
  }
  (void)tx.String();
  auto j = tx.MarshalJSON();
  (void)j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto copy = TxFromBytes(*TxToBytes(tx));
  if (!copy || !(*copy)->UnmarshalJSON(j)) Broken();
}

// The relay node's five-field reward distribution, which TxFromBytes does not know: the
// body after a leading type code 11 must decode, encode back to the same bytes, sign,
// print and go through its JSON form.
void CheckOlderRewardDistribution(std::span<const uint8_t> in) {
  if (in.empty() || in[0] != 0x0b) return;
  older::StakeRewardDistributionTx tx;
  auto st = rlp::DecodeBytes(in.subspan(1), &tx);
  if (!st) {
    if (st.error().message().empty()) Broken();
    return;
  }
  auto wire = older::TxToBytes(tx);
  if (!wire || !std::equal(wire->begin(), wire->end(), in.begin(), in.end())) Broken();
  (void)tx.SignBytes("mainnet");
  (void)tx.String();
  older::StakeRewardDistributionTx back;
  if (!back.UnmarshalJSON(tx.MarshalJSON())) Broken();
  if (older::TxToBytes(back) != wire) Broken();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  CheckOlderRewardDistribution(in);
  auto tx = TxFromBytes(in);
  if (!tx) {
    if (tx.error().message().empty()) Broken();
    return 0;
  }
  auto wire = TxToBytes(**tx);
  if (!wire) Broken();  // decoded amounts are never negative
  auto again = TxFromBytes(*wire);
  if (!again) Broken();
  auto wire2 = TxToBytes(**again);
  if (!wire2 || *wire2 != *wire) Broken();
  if (TxTypeOf(**tx) != TxDepositStakeV2) {
    if (wire->size() > size || !std::equal(wire->begin(), wire->end(), data)) Broken();
  }
  Exercise(**tx);
  return 0;
}
