// The package functions that test and move the machine's two tokens: Zolt (the gas token,
// the state's balance) and Corvex (the staking token). The tests accept a balance equal to
// the amount; the moves test nothing, so callers test first.
//
// Thread safety: as the StateDB they are given.
#pragma once

#include <gmpxx.h>

#include "chain/common/address.h"

namespace corvex::vm {

class StateDB;

bool CanTransfer(StateDB& db, const common::Address& addr, const mpz_class& amount);
bool CanTransferCorvex(StateDB& db, const common::Address& addr, const mpz_class& amount);
void Transfer(StateDB& db, const common::Address& sender, const common::Address& recipient,
              const mpz_class& amount);
void TransferCorvex(StateDB& db, const common::Address& sender, const common::Address& recipient,
                    const mpz_class& amount);

}  // namespace corvex::vm
