// The chain work of the wallet calls that the chain node and the relay node both serve,
// each on a worker task under its own time limit:
//
// LookUpWalletAccount: "corvex.GetAccount" with {"name": "", "address": the wallet's
// address in lower case, "height": "0", "preview": false}. The answer carries the
// wallet's address (whatever the chain sends back) and the chain's sequence, coins,
// reserved funds, last updated height, root and code hash; fields the chain leaves out
// stay zero, with the empty code hash. A failed call is handed to `failed` and answered
// as the wallet's address with zero coins and every other field zero or null.
//
// SendFromWallet: the send transaction of PrepareSendTx (send_tx.h) for the chain ID,
// encoded: "tx_bytes" its lower-case hex, "hash" "0x" and the Keccak-256 of the bytes.
// A dry run ends there; an asynchronous send broadcasts with
// "corvex.BroadcastRawTransactionAsync" and takes the chain's "hash"; otherwise
// "corvex.BroadcastRawTransaction", whose "block" joins the computed hash. Failures of
// the build, the encoding and the broadcast are returned.
//
// Every chain call of both ends with ctx.
//
// Thread safety: as the wallet and the client (both safe for concurrent calls).
#pragma once

#include <functional>
#include <string>

#include "chain/rpc/client/client.h"
#include "chain/rpc/service/records.h"
#include "chain/wallet/wallet.h"
#include "platform/error/error.h"
#include "platform/sync/context.h"

namespace corvex::rpc::service {

Account LookUpWalletAccount(wallet::Wallet& wallet, client::Client& client,
                            const std::function<void(const Error&)>& failed,
                            const sync::Context& ctx);

Expected<WalletSendResult> SendFromWallet(const WalletSendArgs& args, const std::string& chainID,
                                          wallet::Wallet& wallet, client::Client& client,
                                          const sync::Context& ctx);

}  // namespace corvex::rpc::service
