/*
 * Computes big-integer amounts during static initialisation and builds a logger on first call.
 */
#include "chain/ledger/execution/execution.h"

namespace corvex::ledger::execution {

const mpz_class weiMultiplier("1000000000000000000");
// Initialisation follows definition order, so weiMultiplier must stay above both products.
const mpz_class zoltRewardPerBlock = 48 * weiMultiplier;
const mpz_class ostrelZoltRewardPerBlock = 38 * weiMultiplier;

const log::Entry& Logger() {
  static const log::Entry entry = log::Standard().WithField("prefix", "ledger");
  return entry;
}

}  // namespace corvex::ledger::execution
