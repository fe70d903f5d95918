// The parameter and result records of the "ombrel" service (JSON keys in double quotes).
//
//   GetVersion            -                                    {"version","git_hash","timestamp"}
//   GetStatus             -                                    {"address","chain_id","peer_id",
//                                                               "current_height","current_time"}
//   GetPeers              {"skip_nimbar_node"}                 {"peers"}
//   GetNimbarNodeSummary  -                                    {"Summary"}
//   WalletImportKey       {"password","mnemonic"}              {"ok"}
//   WalletExportKey       {"password"}                         {"mnemonic","ok"}
//   WalletExportKeyStore  {"password","keystore_password"}     {"keystore","ok"}
//   WalletChangePassword  {"old_password","new_password"}      {"ok"}
//   WalletGetAccount      GetAccountArgs (not read)            {"account","ok"}
//   WalletSend            {"to","amount","fee","sequence",     {"hash","block","tx_bytes"}
//                          "password","async","dryrun"}
//   WalletSign            {"msg"}                              {"signature"}
//
// "current_height" and "sequence" are quoted decimals (64-bit), "current_time" and "fee"
// quoted decimals of any size ("fee" may be absent or null), "amount" a Coins record,
// "keystore" the key file's JSON object itself, "block" a block header or null, and
// "account" an Account below or null. Decoding ignores unknown members and keeps the
// default of absent or null ones; a member of the wrong type fails the call.
//
// The argument records of the wallet methods and of WalletSign carry the call's context
// (netrpc::Ctx), through which the local-caller guard sees who called and the chain calls
// learn when the request that carried them has ended.
//
// Thread safety: plain records.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "chain/common/hash.h"
#include "chain/common/json_number.h"
#include "chain/core/block.h"
#include "chain/ledger/types/account.h"
#include "chain/ledger/types/coins.h"
#include "chain/rpc/client/calls.h"
#include "platform/rpc/call_context.h"

namespace corvex::rpc::service {

using Json = nlohmann::json;

// The record of a method that takes no parameters.
struct NoArgs {};
void from_json(const Json& j, NoArgs& a);

struct GetVersionResult {
  std::string Version, GitHash, Timestamp;
};
void to_json(Json& j, const GetVersionResult& r);

struct GetStatusResult {
  std::string Address, ChainID, PeerID;
  common::JSONUint64 CurrentHeight;
  common::JSONBig CurrentTime;
};
void to_json(Json& j, const GetStatusResult& r);

struct GetPeersArgs {
  bool SkipNimbarNode = false;
};
void from_json(const Json& j, GetPeersArgs& a);

struct GetPeersResult {
  std::vector<std::string> Peers;
};
void to_json(Json& j, const GetPeersResult& r);

struct GetNimbarNodeSummaryResult {
  std::string Summary;
};
void to_json(Json& j, const GetNimbarNodeSummaryResult& r);

struct WalletImportKeyArgs : netrpc::Ctx {
  std::string Password, Mnemonic;
};
void from_json(const Json& j, WalletImportKeyArgs& a);

struct WalletImportResult {
  bool Ok = false;
};
void to_json(Json& j, const WalletImportResult& r);

struct WalletExportKeyArgs : netrpc::Ctx {
  std::string Password;
};
void from_json(const Json& j, WalletExportKeyArgs& a);

struct WalletExportResult {
  std::string Mnemonic;
  bool Ok = false;
};
void to_json(Json& j, const WalletExportResult& r);

struct WalletExportKeyStoreArgs : netrpc::Ctx {
  std::string Password, KeystorePassword;
};
void from_json(const Json& j, WalletExportKeyStoreArgs& a);

struct WalletExportKeyStoreResult {
  Json Keystore;  // the key file's object
  bool Ok = false;
};
void to_json(Json& j, const WalletExportKeyStoreResult& r);

struct WalletChangePasswordArgs : netrpc::Ctx {
  std::string OldPassword, NewPassword;
};
void from_json(const Json& j, WalletChangePasswordArgs& a);

struct WalletChangePasswordResult {
  bool Ok = false;
};
void to_json(Json& j, const WalletChangePasswordResult& r);

// The account as this service answers it, with its address.
struct Account {
  std::string Address;
  common::JSONUint64 Sequence;
  ledger::types::Coins Coins;
  std::optional<std::vector<ledger::types::ReservedFund>> ReservedFunds;  // none: null
  common::JSONUint64 LastUpdatedBlockHeight;
  common::Hash Root{};
  common::Hash Code{};
};
void to_json(Json& j, const Account& a);

// The parameters of WalletGetAccount: the chain's GetAccountArgs, which the method does
// not read, with the call's context.
struct WalletGetAccountArgs : client::GetAccountArgs, netrpc::Ctx {};
void from_json(const Json& j, WalletGetAccountArgs& a);

struct WalletGetAccountResult {
  std::shared_ptr<service::Account> Account;  // null: none
  bool Ok = false;
};
void to_json(Json& j, const WalletGetAccountResult& r);

struct WalletSendArgs : netrpc::Ctx {
  std::string To;
  ledger::types::Coins Amount;
  std::optional<common::JSONBig> Fee;
  common::JSONUint64 Sequence;
  std::string Password;
  bool Async = false;
  bool Dryrun = false;
};
void from_json(const Json& j, WalletSendArgs& a);

struct WalletSendResult {
  std::string Hash;
  std::shared_ptr<core::BlockHeader> Block;  // null: none
  std::string TxBytes;
};
void to_json(Json& j, const WalletSendResult& r);
// Members present in j replace the record's (the asynchronous broadcast's answer).
void from_json(const Json& j, WalletSendResult& r);

struct WalletSignArgs : netrpc::Ctx {
  std::string Msg;
};
void from_json(const Json& j, WalletSignArgs& a);

struct WalletSignResult {
  std::string Signature;
};
void to_json(Json& j, const WalletSignResult& r);

// A block header's JSON form as nlohmann::json, and back (null for none).
Json HeaderJson(const std::shared_ptr<core::BlockHeader>& h);
std::shared_ptr<core::BlockHeader> HeaderFromJson(const Json& j);

}  // namespace corvex::rpc::service
