/*
 * Does the chain side of an account lookup and of a send, blocking until the client answers or ctx
 * ends. The two treat failure differently: a lookup reports it through the callback and still
 * returns an account, while a send returns the error.
 */
#include "chain/rpc/service/wallet_chain.h"

#include <utility>

#include "chain/common/hex.h"
#include "chain/crypto/keys/keccak.h"
#include "chain/ledger/types/eth.h"
#include "chain/ledger/types/tx_wire.h"
#include "chain/rpc/client/calls.h"
#include "chain/rpc/service/send_tx.h"

namespace corvex::rpc::service {

namespace lt = ledger::types;

Account LookUpWalletAccount(wallet::Wallet& wallet, client::Client& client,
                            const std::function<void(const Error&)>& failed,
                            const sync::Context& ctx) {
  std::string address = wallet.GetAddressStr();
  netrpc::ValueOf<client::GetAccountResult> result;
  // Filled in before the call so that a field the answer leaves out keeps a usable default, such
  // as zero coins instead of none.
  result.value().Account.Address = wallet.GetAddress();
  result.value().Account.Balance = lt::NewCoins(0, 0);
  result.value().Account.CodeHash = lt::EmptyCodeHash();
  client::GetAccountArgs args{"", address, common::JSONUint64{0}, false};
  Account out;
  out.Address = address;
  Status st = client.Call(ctx, "corvex.GetAccount", Json::array({args}), &result);
  if (!st) {
    failed(st.error());
    out.Coins = lt::NewCoins(0, 0);
    return out;
  }
  const lt::Account& acc = result.value().Account;
  out.Sequence.value = acc.Sequence;
  out.Coins = acc.Balance;
  // A list stays a list, an empty one included; the chain's null (or nothing) stays null.
  if (result.value().ReservedFundsListed) out.ReservedFunds = acc.ReservedFunds;
  out.LastUpdatedBlockHeight.value = acc.LastUpdatedBlockHeight;
  out.Root = acc.Root;
  out.Code = acc.CodeHash;
  return out;
}

Expected<WalletSendResult> SendFromWallet(const WalletSendArgs& a, const std::string& chainID,
                                          wallet::Wallet& wallet, client::Client& client,
                                          const sync::Context& ctx) {
  auto tx = PrepareSendTx(a, chainID, wallet, client, ctx);
  if (!tx) return Fail(tx.error());
  auto bytes = lt::TxToBytes(*tx);
  if (!bytes) return Fail(bytes.error());
  netrpc::ValueOf<WalletSendResult> out;
  out.value().TxBytes = common::Bytes2Hex(*bytes);
  // Computed from the encoded bytes, so a dry run has its hash without asking the chain.
  out.value().Hash = "0x" + common::Bytes2Hex(crypto::Keccak256(*bytes));
  if (a.Dryrun) return std::move(out.value());
  if (a.Async) {
    // The reply is decoded into out itself, so the chain's hash replaces the computed one while
    // TxBytes stays.
    if (auto st = client::BroadcastTxAsync(client, *tx, &out, ctx); !st) return Fail(st.error());
    return std::move(out.value());
  }
  // Decoded apart from out, so that only the block is taken over and the computed hash stands.
  netrpc::ValueOf<client::BroadcastRawTransactionResult> res;
  if (auto st = client::BroadcastTx(client, *tx, &res, ctx); !st) return Fail(st.error());
  out.value().Block = res.value().Block;
  return std::move(out.value());
}

}  // namespace corvex::rpc::service
