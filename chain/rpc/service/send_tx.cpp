/*
 * Turns the arguments of a send into a signed transaction. The recipient is checked before the
 * account lookup, so a malformed address fails without a remote call, and signing comes last
 * because it covers the finished fee, input and output.
 */
#include "chain/rpc/service/send_tx.h"

#include "chain/common/hex.h"
#include "chain/rpc/client/calls.h"
#include "platform/text/hex.h"

namespace corvex::rpc::service {

const Error ErrInvalidRecipient("Invalid recipient address");

namespace lt = ledger::types;

Expected<common::Address> ParseRecipient(std::string_view to) {
  if (to.size() >= 2 && to[0] == '0' && (to[1] == 'x' || to[1] == 'X')) to.remove_prefix(2);
  if (to.size() != 2 * common::kAddressLength) return Fail(ErrInvalidRecipient);
  for (char c : to) {
    if (text::HexNibble(c) < 0) return Fail(ErrInvalidRecipient);
  }
  return common::HexToAddress(to);
}

Expected<lt::SendTx> PrepareSendTx(const WalletSendArgs& args, const std::string& chainID,
                                   wallet::Wallet& wallet, client::Client& client,
                                   const sync::Context& ctx) {
  common::Address from = wallet.GetAddress();
  auto to = ParseRecipient(args.To);
  if (!to) return Fail(to.error());
  lt::Coins amount = args.Amount.NoNil();
  // The default goes through text because mpz_class takes integers up to unsigned long, which on
  // some platforms has 32 bits, too few for 10^12.
  mpz_class fee = args.Fee ? args.Fee->value : mpz_class(std::to_string(kDefaultFeeZoltWei));
  lt::Coins feeCoins{mpz_class(0), fee};
  uint64_t sequence = args.Sequence.value;
  if (sequence == 0) {
    auto acc = client::GetAccount(client, from, ctx);
    sequence = acc ? acc->Sequence + 1 : 1;
  }
  lt::SendTx tx;
  tx.Fee = feeCoins;
  // With an amount of 5 Zolt wei and a fee of 3, the input is 8 and the output 5.
  tx.Inputs.push_back({from, amount.Plus(feeCoins), sequence, std::nullopt});
  tx.Outputs.push_back({*to, amount});
  auto sig = wallet.Sign(args.Password, tx.SignBytes(chainID));
  if (!sig) return Fail(sig.error());
  tx.SetSignature(from, *sig);
  return tx;
}

}  // namespace corvex::rpc::service
