// The send transaction of a WalletSend call.
//
//   from      the wallet address
//   to        the "to" text, which must be 40 hex digits with an optional "0x"
//   amount    "amount", a missing coin counted as zero
//   fee       0 Corvex and "fee" Zolt wei, 10^12 when "fee" is absent
//   sequence  "sequence"; when 0, the remote account's sequence of from plus 1, or 1 when
//             that lookup fails
//   SendTx{Fee: fee, Inputs: [{from, amount + fee, sequence}], Outputs: [{to, amount}]},
//   the input signed by the wallet over the sign bytes for the chain ID.
//
// Thread safety: as the wallet and the client it is given.
#pragma once

#include <string>
#include <string_view>

#include "chain/common/address.h"
#include "chain/ledger/types/tx.h"
#include "chain/rpc/client/client.h"
#include "chain/rpc/service/records.h"
#include "chain/wallet/wallet.h"
#include "platform/error/error.h"
#include "platform/sync/context.h"

namespace corvex::rpc::service {

extern const Error ErrInvalidRecipient;  // "Invalid recipient address"

inline constexpr uint64_t kDefaultFeeZoltWei = 1000000000000;  // 10^12

// The address of a recipient text, or ErrInvalidRecipient.
Expected<common::Address> ParseRecipient(std::string_view to);

// The sequence lookup ends with ctx.
Expected<ledger::types::SendTx> PrepareSendTx(
    const WalletSendArgs& args, const std::string& chainID, wallet::Wallet& wallet,
    client::Client& client, const sync::Context& ctx = sync::Context::Background());

}  // namespace corvex::rpc::service
