// WalletMethods: the wallet half of the relay node's "corvex" JSON-RPC service. It lets a
// local user interface, or the launcher, import and export the wallet's mnemonic, export
// its key as an encrypted key file, change the wallet password, read the wallet's
// account from the chain and send Corvex and Zolt.
//
//   WalletImportKey       {"password","mnemonic"}              {"ok"}
//   WalletExportKey       {"password"}                         {"mnemonic","ok"}
//   WalletExportKeyStore  {"password","keystore_password"}     {"keystore","ok"}
//   WalletChangePassword  {"old_password","new_password"}      {"ok"}
//   WalletGetAccount      GetAccountArgs (not read)            {"account","ok"}
//   WalletSend            {"to","amount","fee","sequence",     {"hash","block","tx_bytes"}
//                          "password","async","dryrun"}
//
// The records are the chain node's (chain/rpc/service/records.h): both programs speak
// the same wallet calls. Import, export, key-file export, password change and send are
// served only to a caller on this machine with no web page of another origin behind it
// (chain/rpc/service/local_caller.h); the account lookup, which reveals nothing the
// chain does not, to anyone the HTTP server lets through.
//
// The password methods pass when the wallet's CheckPassword holds (the empty text while
// no password was ever set); otherwise "Password doesn't match". WalletGetAccount and
// WalletSend hand their chain work to a worker task and wait at most `chain_call_limit`
// (300 seconds) for it, then fail with "It took too long to process RPC"; a late worker
// ends normally and its report is dropped. A chain failure of the account lookup is no
// error: it is logged on the "API" logger and the answer is a zero account.
//
// WalletSend refuses, before any chain call and in this order, a wrong password ("Password
// doesn't match"), an amount of zero in both tokens ("Not sending zero tokens!") and a
// recipient that is not 40 hex digits with an optional "0x" ("Invalid recipient
// address"). Its transaction is signed for the chain ID in `corvex.chain_id`, read at
// each call.
//
// Thread safety: the methods are called in parallel by the RPC server. The wallet, the
// client and the configuration must outlive the object; the destructor waits for the
// workers still running.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "chain/rpc/client/calls.h"
#include "chain/rpc/client/client.h"
#include "chain/rpc/service/records.h"
#include "chain/wallet/wallet.h"
#include "platform/config/reader.h"
#include "platform/error/error.h"
#include "platform/rpc/server.h"
#include "platform/sync/task_group.h"

namespace corvex::relay::api {

inline constexpr std::chrono::seconds kChainCallLimit{300};

class WalletMethods {
 public:
  struct Options {
    std::chrono::milliseconds chain_call_limit = kChainCallLimit;
  };

  WalletMethods(wallet::Wallet* w, std::shared_ptr<rpc::client::Client> client,
                const config::Reader* cfg = &config::Global())
      : WalletMethods(w, std::move(client), cfg, Options{}) {}
  WalletMethods(wallet::Wallet* w, std::shared_ptr<rpc::client::Client> client,
                const config::Reader* cfg, Options options);
  ~WalletMethods();
  WalletMethods(const WalletMethods&) = delete;
  WalletMethods& operator=(const WalletMethods&) = delete;

  // Adds the six methods to the service (the "corvex" service object's table); the
  // object must outlive the service.
  void Register(netrpc::Service& service);
  // The same, the service's methods keeping `self` alive.
  static void Register(std::shared_ptr<WalletMethods> self, netrpc::Service& service);

  Status WalletImportKey(const rpc::service::WalletImportKeyArgs& a,
                         rpc::service::WalletImportResult* r);
  Status WalletExportKey(const rpc::service::WalletExportKeyArgs& a,
                         rpc::service::WalletExportResult* r);
  Status WalletExportKeyStore(const rpc::service::WalletExportKeyStoreArgs& a,
                              rpc::service::WalletExportKeyStoreResult* r);
  Status WalletChangePassword(const rpc::service::WalletChangePasswordArgs& a,
                              rpc::service::WalletChangePasswordResult* r);
  Status WalletGetAccount(const rpc::client::GetAccountArgs& a,
                          rpc::service::WalletGetAccountResult* r);
  Status WalletSend(const rpc::service::WalletSendArgs& a, rpc::service::WalletSendResult* r);

 private:
  template <class R>
  Expected<R> WithLimit(std::function<Expected<R>()> work);
  rpc::service::Account LookUpAccount();
  Expected<rpc::service::WalletSendResult> Send(const rpc::service::WalletSendArgs& a);

  wallet::Wallet* const wallet_;
  const std::shared_ptr<rpc::client::Client> client_;
  const config::Reader* const cfg_;
  const Options options_;
  sync::TaskGroup workers_;  // last: joined first
};

}  // namespace corvex::relay::api
