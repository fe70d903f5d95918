/*
 * Tests and moves balances purely through StateDB calls, a move being a debit followed by a
 * credit.
 */
#include "chain/vm/transfer.h"

#include "chain/vm/state_db.h"

namespace corvex::vm {

bool CanTransfer(StateDB& db, const common::Address& addr, const mpz_class& amount) {
  return db.GetBalance(addr) >= amount;
}

bool CanTransferCorvex(StateDB& db, const common::Address& addr, const mpz_class& amount) {
  return db.GetCorvexBalance(addr) >= amount;
}

void Transfer(StateDB& db, const common::Address& sender, const common::Address& recipient,
              const mpz_class& amount) {
  // No balance is kept here between the calls, so sending to oneself changes nothing: 10 - 4 = 6,
  // then 6 + 4 = 10.
  db.SubBalance(sender, amount);
  db.AddBalance(recipient, amount);
}

void TransferCorvex(StateDB& db, const common::Address& sender, const common::Address& recipient,
                    const mpz_class& amount) {
  db.SubCorvexBalance(sender, amount);
  db.AddCorvexBalance(recipient, amount);
}

}  // namespace corvex::vm
