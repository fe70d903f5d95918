#include "chain/rpc/service/wallet_methods.h"

#include <utility>

#include "chain/rpc/service/local_caller.h"
#include "chain/rpc/service/send_tx.h"
#include "chain/rpc/service/wallet_chain.h"
#include "platform/secret/secret_string.h"
#include "platform/sync/chan.h"

namespace corvex::rpc::service {

const Error ErrZeroTokens("Not sending zero tokens!");
const Error ErrTookTooLong("It took too long to process RPC");

WalletMethods::WalletMethods(wallet::Wallet* w, std::shared_ptr<client::Client> client,
                             const config::Reader* cfg, Options options)
    : wallet_(w), client_(std::move(client)), cfg_(cfg), options_(std::move(options)) {}

WalletMethods::~WalletMethods() { workers_.Wait(); }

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
  s.Method<client::GetAccountArgs, WalletGetAccountResult>("WalletGetAccount",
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
Expected<R> WalletMethods::WithLimit(std::function<Expected<R>()> work) {
  // Room for one report, so that a worker finishing after the limit does not wait for a
  // reader that has gone.
  auto reports = std::make_shared<sync::Chan<Expected<R>>>(1);
  if (auto st = workers_.Go([reports, work = std::move(work)] { (void)reports->TrySend(work()); });
      !st) {
    return Fail(st.error());
  }
  auto got = reports->RecvFor(sync::Context::Background(), options_.chain_call_limit());
  if (!got) return Fail(ErrTookTooLong);
  return std::move(*got);
}

Status WalletMethods::WalletGetAccount(const client::GetAccountArgs&, WalletGetAccountResult* r) {
  auto acc = WithLimit<Account>([this]() -> Expected<Account> {
    return LookUpWalletAccount(*wallet_, *client_, options_.lookup_failed);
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
  // The worker may outlive the call's record, so it has a copy; the password in it is
  // wiped once the transaction is signed and sent.
  auto args = std::make_shared<WalletSendArgs>(a);
  auto sent = WithLimit<WalletSendResult>([this, args]() -> Expected<WalletSendResult> {
    auto out = SendFromWallet(*args, cfg_->GetString(options_.chain_id_key), *wallet_, *client_);
    secret::Wipe(args->Password);
    return out;
  });
  if (!sent) return Fail(sent.error());
  *r = std::move(*sent);
  return {};
}

}  // namespace corvex::rpc::service
