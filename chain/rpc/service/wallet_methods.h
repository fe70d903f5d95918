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
// WalletSend do their chain work (wallet_chain.h) under a deadline of
// Options::chain_call_limit (asked at each call) and fail with "It took too long to
// process RPC" when it passes first. The deadline, the call's own context (the request
// that carried it) and Stop all end the chain calls themselves, so no work outlives its
// call: the calls in flight are the RPC server's calls, which it bounds, and a send whose
// deadline passed is not broadcast afterwards. A chain failure of the account lookup is
// no error: it goes to Options::lookup_failed (unless the time ran out) and the answer is
// a zero account.
//
// WalletSend refuses, before any chain call and in this order, a wrong password ("Password
// doesn't match"), an amount of zero in both tokens ("Not sending zero tokens!") and a
// recipient that is not 40 hex digits with an optional "0x" ("Invalid recipient
// address"). Its transaction is signed for the chain ID under Options::chain_id_key in
// the configuration, read at each call.
//
// Thread safety: the methods are called in parallel by the RPC server; Stop from any
// thread. The wallet, the client and the configuration must outlive the object.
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
#include "platform/sync/context.h"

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
  // Stops, and so ends the chain calls still running.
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
  Status WalletGetAccount(const WalletGetAccountArgs& a, WalletGetAccountResult* r);
  Status WalletSend(const WalletSendArgs& a, WalletSendResult* r);

  // Ends the chain calls running now and every later one at once.
  void Stop() { stop_(); }

 private:
  Status Unlocked(const netrpc::Ctx& call, std::string_view password);
  // Runs `work` with a context that ends at the call limit, with the call and with Stop.
  template <class R>
  Expected<R> WithLimit(const netrpc::Ctx& call,
                        const std::function<Expected<R>(const sync::Context&)>& work);

  wallet::Wallet* const wallet_;
  const std::shared_ptr<client::Client> client_;
  const config::Reader* const cfg_;
  const Options options_;
  sync::Context base_;  // every chain call's context derives from it
  sync::CancelFunc stop_;
};

}  // namespace corvex::rpc::service
