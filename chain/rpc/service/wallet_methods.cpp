#include "chain/rpc/service/wallet_methods.h"

#include <tuple>
#include <utility>

#include "chain/rpc/service/local_caller.h"
#include "chain/rpc/service/send_tx.h"
#include "chain/rpc/service/wallet_chain.h"
#include "platform/secret/secret_string.h"

namespace corvex::rpc::service {

const Error ErrZeroTokens("Not sending zero tokens!");
const Error ErrTookTooLong("It took too long to process RPC");

namespace {

// Whether the context has ended, its deadline counted from the clock: a call cut off at
// the deadline may come back a moment before the context's timer marks it done.
bool Ended(const sync::Context& ctx) {
  return ctx.Done() || (ctx.Deadline() && sync::Clock::now() >= *ctx.Deadline());
}

}  // namespace

WalletMethods::WalletMethods(wallet::Wallet* w, std::shared_ptr<client::Client> client,
                             const config::Reader* cfg, Options options)
    : wallet_(w), client_(std::move(client)), cfg_(cfg), options_(std::move(options)) {
  std::tie(base_, stop_) = sync::WithCancel(sync::Context::Background());
}

WalletMethods::~WalletMethods() { Stop(); }

void WalletMethods::Register(netrpc::Service& s) {
  Register(std::shared_ptr<WalletMethods>(std::shared_ptr<WalletMethods>(), this), s);
}

void WalletMethods::Register(std::shared_ptr<WalletMethods> self, netrpc::Service& s) {
  auto bind = [self](auto method) {
    return [self, method](const auto& a, auto* r) { return ((*self).*method)(a, r); };
  };
  s.Method<WalletImportKeyArgs, WalletImportResult>("WalletImportKey",
                                                    bind(&WalletMethods::WalletImportKey));
  s.Method<WalletExportKeyArgs, WalletExportResult>("WalletExportKey",
                                                    bind(&WalletMethods::WalletExportKey));
  s.Method<WalletExportKeyStoreArgs, WalletExportKeyStoreResult>(
      "WalletExportKeyStore", bind(&WalletMethods::WalletExportKeyStore));
  s.Method<WalletChangePasswordArgs, WalletChangePasswordResult>(
      "WalletChangePassword", bind(&WalletMethods::WalletChangePassword));
  s.Method<WalletGetAccountArgs, WalletGetAccountResult>("WalletGetAccount",
                                                         bind(&WalletMethods::WalletGetAccount));
  s.Method<WalletSendArgs, WalletSendResult>("WalletSend", bind(&WalletMethods::WalletSend));
}

// The gate of the methods that take the wallet password: a local caller, then the password.
Status WalletMethods::Unlocked(const netrpc::Ctx& call, std::string_view password) {
  if (auto st = CheckLocalCaller(call.Context()); !st) return st;
  if (!wallet_->CheckPassword(password)) return Fail(ErrPasswordMismatch);
  return {};
}

Status WalletMethods::WalletImportKey(const WalletImportKeyArgs& a, WalletImportResult* r) {
  if (auto st = Unlocked(a, a.Password); !st) return st;
  if (auto st = wallet_->SetMnemonic(a.Password, a.Mnemonic); !st) return st;
  r->Ok = true;
  return {};
}

Status WalletMethods::WalletExportKey(const WalletExportKeyArgs& a, WalletExportResult* r) {
  if (auto st = Unlocked(a, a.Password); !st) return st;
  auto m = wallet_->GetMnemonic(a.Password);
  if (!m) return Fail(m.error());
  r->Mnemonic = std::move(*m);
  r->Ok = true;
  return {};
}

Status WalletMethods::WalletExportKeyStore(const WalletExportKeyStoreArgs& a,
                                           WalletExportKeyStoreResult* r) {
  if (auto st = Unlocked(a, a.Password); !st) return st;
  auto file = wallet_->KeystoreJson(a.Password, a.KeystorePassword);
  if (!file) return Fail(file.error());
  // The key file goes into the answer as the object it is, not as a quoted text.
  r->Keystore = Json::parse(*file);
  r->Ok = true;
  return {};
}

Status WalletMethods::WalletChangePassword(const WalletChangePasswordArgs& a,
                                           WalletChangePasswordResult* r) {
  if (auto st = CheckLocalCaller(a.Context()); !st) return st;
  if (auto st = wallet_->SetPassword(a.OldPassword, a.NewPassword); !st) return st;
  r->Ok = true;
  return {};
}

template <class R>
Expected<R> WalletMethods::WithLimit(const netrpc::Ctx& call,
                                     const std::function<Expected<R>(const sync::Context&)>& work) {
  auto [ctx, cancel] = sync::WithTimeout(base_, options_.chain_call_limit());
  // The request that carried the call has ended (its own deadline, or the server is going):
  // nobody waits for the answer any more.
  const sync::Context& carrier = call.Context().context();
  auto link = carrier.OnCancel(cancel);
  Expected<R> out = work(ctx);
  carrier.RemoveOnCancel(link);
  const bool late = Ended(ctx);
  cancel();
  if (!out && late) return Fail(ErrTookTooLong);
  return out;
}

Status WalletMethods::WalletGetAccount(const WalletGetAccountArgs& a, WalletGetAccountResult* r) {
  auto acc = WithLimit<Account>(a, [this](const sync::Context& ctx) -> Expected<Account> {
    bool failed = false;
    Account out = LookUpWalletAccount(
        *wallet_, *client_,
        [&](const Error& e) {
          failed = true;
          if (!Ended(ctx)) options_.lookup_failed(e);
        },
        ctx);
    // A lookup that the limit cut short is no zero account: the call took too long.
    if (failed && Ended(ctx)) return Fail(ErrTookTooLong);
    return out;
  });
  if (!acc) return Fail(acc.error());
  r->Account = std::make_shared<Account>(std::move(*acc));
  r->Ok = true;
  return {};
}

Status WalletMethods::WalletSend(const WalletSendArgs& a, WalletSendResult* r) {
  if (auto st = Unlocked(a, a.Password); !st) return st;
  if (a.Amount.NoNil().IsZero()) return Fail(ErrZeroTokens);
  if (auto to = ParseRecipient(a.To); !to) return Fail(to.error());
  // A copy whose password is wiped once the transaction is signed and sent.
  auto args = std::make_shared<WalletSendArgs>(a);
  auto sent = WithLimit<WalletSendResult>(a, [&](const sync::Context& ctx) {
    auto out =
        SendFromWallet(*args, cfg_->GetString(options_.chain_id_key), *wallet_, *client_, ctx);
    secret::Wipe(args->Password);
    return out;
  });
  if (!sent) return Fail(sent.error());
  *r = std::move(*sent);
  return {};
}

}  // namespace corvex::rpc::service
