// The three remote calls the chain node and the relay node make to the chain RPC
// service, and their parameter and result records (JSON keys in double quotes):
//
//   "corvex.GetAccount"                    [GetAccountArgs]                  -> account
//   "corvex.BroadcastRawTransaction"       [BroadcastRawTransactionArgs]     -> {"hash","block"}
//   "corvex.BroadcastRawTransactionAsync"  [BroadcastRawTransactionAsyncArgs] -> {"hash",..}
//
// GetAccountArgs: {"name", "address", "height" (quoted decimal), "preview"}.
// GetAccountResult: the account in its own JSON form, which takes the whole result (and
// carries no address), plus an "address" text that stays empty.
// Broadcast args: {"tx_bytes": the wire form as lower-case hex without "0x"}.
// BroadcastRawTransactionResult: {"hash", "block": a block header or null}.
//
// Thread safety: the functions may be called from any thread with a shared client.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "chain/common/address.h"
#include "chain/common/json_number.h"
#include "chain/core/block.h"
#include "chain/ledger/types/account.h"
#include "chain/ledger/types/tx.h"
#include "chain/rpc/client/client.h"
#include "platform/error/error.h"

namespace corvex::rpc::client {

struct GetAccountArgs {
  std::string Name;
  std::string Address;
  common::JSONUint64 Height;
  bool Preview = false;
};
void to_json(nlohmann::json& j, const GetAccountArgs& a);
void from_json(const nlohmann::json& j, GetAccountArgs& a);

struct GetAccountResult {
  ledger::types::Account Account;
  std::string Address;  // never filled
  // Whether the answer held "reserved_funds" as a list; null or absent leave it clear
  // (Account.ReservedFunds is then empty either way).
  bool ReservedFundsListed = false;
};
void from_json(const nlohmann::json& j, GetAccountResult& r);

struct BroadcastRawTransactionArgs {
  std::string TxBytes;
};
using BroadcastRawTransactionAsyncArgs = BroadcastRawTransactionArgs;
void to_json(nlohmann::json& j, const BroadcastRawTransactionArgs& a);

struct BroadcastRawTransactionResult {
  std::string Hash;
  std::shared_ptr<core::BlockHeader> Block;  // null: none
};
void to_json(nlohmann::json& j, const BroadcastRawTransactionResult& r);
void from_json(const nlohmann::json& j, BroadcastRawTransactionResult& r);

// The account of address, asked with its EIP-55 text, height 0 and preview set. The
// result starts as an account of that address with zero balances and the empty code
// hash; the remote answer replaces it. Each call ends with ctx (Client::Call).
Expected<ledger::types::Account> GetAccount(Client& client, const common::Address& address,
                                            const sync::Context& ctx = sync::Context::Background());
// Sends the transaction's wire form and decodes the answer into *result (which may be
// any record that reads the answer). An encoding failure sends nothing.
Status BroadcastTx(Client& client, const ledger::types::Tx& tx, netrpc::Value* result,
                   const sync::Context& ctx = sync::Context::Background());
Status BroadcastTxAsync(Client& client, const ledger::types::Tx& tx, netrpc::Value* result,
                        const sync::Context& ctx = sync::Context::Background());

}  // namespace corvex::rpc::client
