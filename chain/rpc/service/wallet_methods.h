// WalletMethods: the wallet calls that the chain node's "ombrel" service and the relay
// node's "corvex" service both serve, registered into either service's table. They import
// and export the wallet's mnemonic, export its key as an encrypted key file, change the
// wallet password, read the wallet's account from the chain and send Corvex and Zolt.
//
//   WalletImportKey       {"password","mnemonic"}              {"ok"}
//   WalletExportKey       {"password"}                         {"mnemonic","ok"}
//   WalletExportKeyStore  {"password","keystore_password"}     {"keystore","ok"}
//   WalletChangePassword  {"old_password","new_password"}      {"ok"}
//   WalletGetAccount      GetAccountArgs (not read)            {"account","ok"}
//   WalletSend            {"to","amount","fee","sequence",     {"hash","block","tx_bytes"}
//                          "password","async","dryrun"}
//
// Import, export, key-file export, password change and send are served only to a caller
// on this machine with no web page of another origin behind it (local_caller.h); the
// account lookup, which reveals nothing the chain does not, to anyone.
//
// The password methods pass when the wallet's CheckPassword holds (the empty text while
// no password was ever set); otherwise "Password doesn't match". WalletGetAccount and
// WalletSend hand their chain work (wallet_chain.h) to a worker task and wait at most
// Options::chain_call_limit (asked at each call) for it, then fail with "It took too long
// to process RPC"; a late worker ends normally and its report is dropped, so a send whose
// limit passed may still be broadcast afterwards. A chain failure of the account lookup
// is no error: it goes to Options::lookup_failed and the answer is a zero account.
//
// WalletSend refuses, before any chain call and in this order, a wrong password ("Password
// doesn't match"), an amount of zero in both tokens ("Not sending zero tokens!") and a
// recipient that is not 40 hex digits with an optional "0x" ("Invalid recipient
// address"). Its transaction is signed for the chain ID under Options::chain_id_key in
// the configuration, read at each call.
//
// Thread safety: the methods are called in parallel by the RPC server. The wallet, the
// client and the configuration must outlive the object; the destructor waits for the
// workers still running.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "chain/rpc/client/calls.h"
#include "chain/rpc/client/client.h"
#include "chain/rpc/service/records.h"
#include "chain/wallet/wallet.h"
#include "platform/config/reader.h"
#include "platform/error/error.h"
#include "platform/rpc/server.h"
#include "platform/sync/task_group.h"

namespace corvex::rpc::service {

inline const Error& ErrPasswordMismatch = wallet::ErrPasswordMismatch;  // "Password doesn't match"
extern const Error ErrZeroTokens;   // "Not sending zero tokens!"
extern const Error ErrTookTooLong;  // "It took too long to process RPC"

class WalletMethods {
 public:
  // What the two programs set apart.
  struct Options {
    // The configuration key of the chain ID a send is signed for.
    std::string chain_id_key;
    // How long a call waits for its chain work.
    std::function<std::chrono::milliseconds()> chain_call_limit;
    // Told of a failed account lookup, for the program's log.
    std::function<void(const Error&)> lookup_failed;
  };

  WalletMethods(wallet::Wallet* w, std::shared_ptr<client::Client> client,
                const config::Reader* cfg, Options options);
  ~WalletMethods();
  WalletMethods(const WalletMethods&) = delete;
  WalletMethods& operator=(const WalletMethods&) = delete;

  // Adds the six methods to the service's table; the object must outlive the service.
  void Register(netrpc::Service& service);
  // The same, the service's methods keeping `self` alive.
  static void Register(std::shared_ptr<WalletMethods> self, netrpc::Service& service);

  Status WalletImportKey(const WalletImportKeyArgs& a, WalletImportResult* r);
  Status WalletExportKey(const WalletExportKeyArgs& a, WalletExportResult* r);
  Status WalletExportKeyStore(const WalletExportKeyStoreArgs& a, WalletExportKeyStoreResult* r);
  Status WalletChangePassword(const WalletChangePasswordArgs& a, WalletChangePasswordResult* r);
  Status WalletGetAccount(const client::GetAccountArgs& a, WalletGetAccountResult* r);
  Status WalletSend(const WalletSendArgs& a, WalletSendResult* r);

 private:
  Status Unlocked(const netrpc::Ctx& call, std::string_view password);
  template <class R>
  Expected<R> WithLimit(std::function<Expected<R>()> work);

  wallet::Wallet* const wallet_;
  const std::shared_ptr<client::Client> client_;
  const config::Reader* const cfg_;
  const Options options_;
  sync::TaskGroup workers_;  // last: joined first
};

}  // namespace corvex::rpc::service
