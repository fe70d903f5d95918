/*
 * Answers the service's wallet calls from the wallet object and, for the account lookup and the
 * send, from the chain. Every call but the lookup first passes the local-caller guard and then a
 * password check. Chain work goes through WithLimit to a task in workers_, and the calling thread
 * waits a bounded time for its report. Those tasks reach the wallet, client and configuration
 * through `this`, so the object has to stay alive until the last of them ends.
 */
#include "relay/api/wallet_methods.h"

#include <utility>

#include "chain/rpc/service/local_caller.h"
#include "chain/rpc/service/send_tx.h"
#include "chain/rpc/service/service.h"
#include "chain/rpc/service/wallet_chain.h"
#include "platform/sync/chan.h"
#include "relay/common/logger.h"

namespace corvex::relay::api {

namespace svc = rpc::service;
namespace client = rpc::client;

namespace {

const common::Logger& WalletApiLog() {
  static const common::Logger log("API");
  return log;
}

}  // namespace

WalletMethods::WalletMethods(wallet::Wallet* w, std::shared_ptr<client::Client> client,
                             const config::Reader* cfg, Options options)
    : wallet_(w), client_(std::move(client)), cfg_(cfg), options_(options) {}

// A call that ran out of time leaves its worker running with `this` captured, so destruction
// blocks here until each such worker has returned.
WalletMethods::~WalletMethods() { workers_.Wait(); }

void WalletMethods::Register(netrpc::Service& s) {
  // The aliasing constructor with an empty owner gives a pointer to this object that owns nothing:
  // copies held by the service neither delete the object nor keep it alive.
  Register(std::shared_ptr<WalletMethods>(std::shared_ptr<WalletMethods>(), this), s);
}

void WalletMethods::Register(std::shared_ptr<WalletMethods> self, netrpc::Service& s) {
  // Both lambdas copy `self`, so each registered method holds its own share of the object;
  // capturing by reference would dangle once Register returns.
  auto bind = [self](auto method) {
    return [self, method](const auto& a, auto* r) { return ((*self).*method)(a, r); };
  };
  s.Method<svc::WalletImportKeyArgs, svc::WalletImportResult>(
      "WalletImportKey", bind(&WalletMethods::WalletImportKey));
  s.Method<svc::WalletExportKeyArgs, svc::WalletExportResult>(
      "WalletExportKey", bind(&WalletMethods::WalletExportKey));
  s.Method<svc::WalletExportKeyStoreArgs, svc::WalletExportKeyStoreResult>(
      "WalletExportKeyStore", bind(&WalletMethods::WalletExportKeyStore));
  s.Method<svc::WalletChangePasswordArgs, svc::WalletChangePasswordResult>(
      "WalletChangePassword", bind(&WalletMethods::WalletChangePassword));
  s.Method<client::GetAccountArgs, svc::WalletGetAccountResult>(
      "WalletGetAccount", bind(&WalletMethods::WalletGetAccount));
  s.Method<svc::WalletSendArgs, svc::WalletSendResult>("WalletSend",
                                                       bind(&WalletMethods::WalletSend));
}

Status WalletMethods::WalletImportKey(const svc::WalletImportKeyArgs& a,
                                      svc::WalletImportResult* r) {
  // The guard comes before the password check, so a refused caller cannot learn whether a password
  // is right.
  if (auto st = svc::CheckLocalCaller(a.Context()); !st) return st;
  if (!wallet_->CheckPassword(a.Password)) return Fail(wallet::ErrPasswordMismatch);
  if (auto st = wallet_->SetMnemonic(a.Password, a.Mnemonic); !st) return st;
  r->Ok = true;
  return {};
}

Status WalletMethods::WalletExportKey(const svc::WalletExportKeyArgs& a,
                                      svc::WalletExportResult* r) {
  if (auto st = svc::CheckLocalCaller(a.Context()); !st) return st;
  if (!wallet_->CheckPassword(a.Password)) return Fail(wallet::ErrPasswordMismatch);
  auto m = wallet_->GetMnemonic(a.Password);
  if (!m) return Fail(m.error());
  r->Mnemonic = std::move(*m);
  r->Ok = true;
  return {};
}

Status WalletMethods::WalletExportKeyStore(const svc::WalletExportKeyStoreArgs& a,
                                           svc::WalletExportKeyStoreResult* r) {
  if (auto st = svc::CheckLocalCaller(a.Context()); !st) return st;
  if (!wallet_->CheckPassword(a.Password)) return Fail(wallet::ErrPasswordMismatch);
  auto file = wallet_->KeystoreJson(a.Password, a.KeystorePassword);
  if (!file) return Fail(file.error());
  // The key file goes into the answer as the object it is, not as a quoted text.
  r->Keystore = svc::Json::parse(*file);
  r->Ok = true;
  return {};
}

Status WalletMethods::WalletChangePassword(const svc::WalletChangePasswordArgs& a,
                                           svc::WalletChangePasswordResult* r) {
  if (auto st = svc::CheckLocalCaller(a.Context()); !st) return st;
  // SetPassword gets the old password as well and its error is passed on, so there is no
  // CheckPassword call and the refusal has its own text.
  if (auto st = wallet_->SetPassword(a.OldPassword, a.NewPassword); !st) return st;
  r->Ok = true;
  return {};
}

// The channel is shared by caller and worker, so it still exists when a worker reports after the
// caller has left. For the same reason `work` must own its data or reach it through `this`, never
// through the caller's locals.
template <class R>
Expected<R> WalletMethods::WithLimit(std::function<Expected<R>()> work) {
  // Room for one report, so that a worker finishing after the limit does not wait for a
  // reader that has gone.
  auto reports = std::make_shared<sync::Chan<Expected<R>>>(1);
  workers_.Go([reports, work = std::move(work)] { (void)reports->TrySend(work()); });
  auto got = reports->RecvFor(sync::Context::Background(), options_.chain_call_limit);
  // An empty `got` means no report came in time; an error from `work` itself arrives inside the
  // report and is returned below.
  if (!got) return Fail(svc::ErrTookTooLong);
  return std::move(*got);
}

svc::Account WalletMethods::LookUpAccount() {
  return svc::LookUpWalletAccount(*wallet_, *client_, [](const Error& e) {
    WalletApiLog().Errorf("corvex.GetAccount: error={}", e.message());
  });
}

Status WalletMethods::WalletGetAccount(const client::GetAccountArgs&,
                                       svc::WalletGetAccountResult* r) {
  auto acc =
      WithLimit<svc::Account>([this]() -> Expected<svc::Account> { return LookUpAccount(); });
  if (!acc) return Fail(acc.error());
  r->Account = std::make_shared<svc::Account>(std::move(*acc));
  r->Ok = true;
  return {};
}

Expected<svc::WalletSendResult> WalletMethods::Send(const svc::WalletSendArgs& a) {
  return svc::SendFromWallet(a, cfg_->GetString("corvex.chain_id"), *wallet_, *client_);
}

Status WalletMethods::WalletSend(const svc::WalletSendArgs& a, svc::WalletSendResult* r) {
  if (auto st = svc::CheckLocalCaller(a.Context()); !st) return st;
  if (!wallet_->CheckPassword(a.Password)) return Fail(wallet::ErrPasswordMismatch);
  if (a.Amount.NoNil().IsZero()) return Fail(svc::ErrZeroTokens);
  // Only validity matters here, as Send receives the text again; a bad recipient is refused
  // without starting a worker.
  if (auto to = svc::ParseRecipient(a.To); !to) return Fail(to.error());
  svc::WalletSendArgs args = a;  // the worker may outlive the call's record
  auto sent = WithLimit<svc::WalletSendResult>([this, args] { return Send(args); });
  if (!sent) return Fail(sent.error());
  *r = std::move(*sent);
  return {};
}

}  // namespace corvex::relay::api
