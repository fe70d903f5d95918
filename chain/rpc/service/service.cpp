#include "chain/rpc/service/service.h"

#include <chrono>

#include "chain/common/hex.h"
#include "chain/rpc/service/local_caller.h"
#include "chain/rpc/service/logger.h"
#include "chain/rpc/service/send_tx.h"
#include "chain/rpc/service/summary.h"
#include "chain/rpc/service/version.h"
#include "chain/rpc/service/wallet_chain.h"
#include "platform/sync/chan.h"

namespace corvex::rpc::service {

const Error ErrZeroTokens("Not sending zero tokens!");
const Error ErrTookTooLong("It took too long to process RPC");


namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

NimbarNodeRPCService::NimbarNodeRPCService(dispatcher::Dispatcher* dispatcher,
                                           blockchain::Chain* chain, uptime::UptimeMiner* miner,
                                           wallet::Wallet* wallet,
                                           std::shared_ptr<client::Client> client,
                                           config::Reader* cfg)
    : dispatcher_(dispatcher),
      chain_(chain),
      miner_(miner),
      wallet_(wallet),
      client_(std::move(client)),
      cfg_(cfg) {}

NimbarNodeRPCService::~NimbarNodeRPCService() { workers_.Wait(); }

netrpc::Service NimbarNodeRPCService::Methods() {
  netrpc::Service s;
  auto bind = [this](auto method) {
    return [this, method](const auto& a, auto* r) { return (this->*method)(a, r); };
  };
  s.Method<NoArgs, GetVersionResult>("GetVersion", bind(&NimbarNodeRPCService::GetVersion));
  s.Method<NoArgs, GetStatusResult>("GetStatus", bind(&NimbarNodeRPCService::GetStatus));
  s.Method<GetPeersArgs, GetPeersResult>("GetPeers", bind(&NimbarNodeRPCService::GetPeers));
  s.Method<NoArgs, GetNimbarNodeSummaryResult>("GetNimbarNodeSummary",
                                               bind(&NimbarNodeRPCService::GetNimbarNodeSummary));
  s.Method<WalletImportKeyArgs, WalletImportResult>("WalletImportKey",
                                                    bind(&NimbarNodeRPCService::WalletImportKey));
  s.Method<WalletExportKeyArgs, WalletExportResult>("WalletExportKey",
                                                    bind(&NimbarNodeRPCService::WalletExportKey));
  s.Method<WalletExportKeyStoreArgs, WalletExportKeyStoreResult>(
      "WalletExportKeyStore", bind(&NimbarNodeRPCService::WalletExportKeyStore));
  s.Method<WalletChangePasswordArgs, WalletChangePasswordResult>(
      "WalletChangePassword", bind(&NimbarNodeRPCService::WalletChangePassword));
  s.Method<client::GetAccountArgs, WalletGetAccountResult>(
      "WalletGetAccount", bind(&NimbarNodeRPCService::WalletGetAccount));
  s.Method<WalletSendArgs, WalletSendResult>("WalletSend", bind(&NimbarNodeRPCService::WalletSend));
  s.Method<WalletSignArgs, WalletSignResult>("WalletSign", bind(&NimbarNodeRPCService::WalletSign));
  return s;
}

Status NimbarNodeRPCService::GetVersion(const NoArgs&, GetVersionResult* r) {
  r->Version = kVersion;
  r->GitHash = BuildGitHash();
  r->Timestamp = BuildTimestamp();
  return {};
}

Status NimbarNodeRPCService::GetStatus(const NoArgs&, GetStatusResult* r) {
  r->Address = miner_->ID();
  r->PeerID = dispatcher_->ID();
  r->ChainID = chain_->ChainID();
  // One less than the tip block's height: the tip is read under the miner's lock.
  auto tip = miner_->GetTip();
  uint64_t height = tip->Block && tip->Block->BlockHeader ? tip->Block->BlockHeader->Height : 0;
  r->CurrentHeight.value = height > 0 ? height - 1 : 0;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  r->CurrentTime.value =
      mpz_class(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
  return {};
}

Status NimbarNodeRPCService::GetPeers(const GetPeersArgs& a, GetPeersResult* r) {
  r->Peers = dispatcher_->Peers(a.SkipNimbarNode);
  return {};
}

Status NimbarNodeRPCService::GetNimbarNodeSummary(const NoArgs&, GetNimbarNodeSummaryResult* r) {
  auto summary = NodeSummary(miner_->PrivateKey().PublicKey().Address(), miner_->BlsKey(),
                             miner_->PrivateKey());
  if (!summary) return Fail(summary.error());
  r->Summary = std::move(*summary);
  return {};
}

Status NimbarNodeRPCService::WalletImportKey(const WalletImportKeyArgs& a, WalletImportResult* r) {
  if (auto st = CheckLocalCaller(a.Context()); !st) return st;
  if (!wallet_->CheckPassword(a.Password)) return Fail(ErrPasswordMismatch);
  if (auto st = wallet_->SetMnemonic(a.Password, a.Mnemonic); !st) return st;
  r->Ok = true;
  return {};
}

Status NimbarNodeRPCService::WalletExportKey(const WalletExportKeyArgs& a, WalletExportResult* r) {
  if (auto st = CheckLocalCaller(a.Context()); !st) return st;
  if (!wallet_->CheckPassword(a.Password)) return Fail(ErrPasswordMismatch);
  auto m = wallet_->GetMnemonic(a.Password);
  if (!m) return Fail(m.error());
  r->Mnemonic = std::move(*m);
  r->Ok = true;
  return {};
}

Status NimbarNodeRPCService::WalletExportKeyStore(const WalletExportKeyStoreArgs& a,
                                                  WalletExportKeyStoreResult* r) {
  if (auto st = CheckLocalCaller(a.Context()); !st) return st;
  if (!wallet_->CheckPassword(a.Password)) return Fail(ErrPasswordMismatch);
  auto file = wallet_->KeystoreJson(a.Password, a.KeystorePassword);
  if (!file) return Fail(file.error());
  r->Keystore = Json::parse(*file);
  r->Ok = true;
  return {};
}

Status NimbarNodeRPCService::WalletChangePassword(const WalletChangePasswordArgs& a,
                                                  WalletChangePasswordResult* r) {
  if (auto st = CheckLocalCaller(a.Context()); !st) return st;
  if (auto st = wallet_->SetPassword(a.OldPassword, a.NewPassword); !st) return st;
  r->Ok = true;
  return {};
}

template <class R>
Expected<R> NimbarNodeRPCService::WithDeadline(std::function<Expected<R>()> work) {
  // Room for one report: a worker that finishes after the deadline does not wait.
  auto reports = std::make_shared<sync::Chan<Expected<R>>>(1);
  workers_.Go([reports, work = std::move(work)] { (void)reports->TrySend(work()); });
  int64_t secs = cfg_->GetInt("rpc.timeoutSecs");
  auto got = reports->RecvFor(sync::Context::Background(), std::chrono::seconds(secs));
  if (!got) return Fail(ErrTookTooLong);
  return std::move(*got);
}

Account NimbarNodeRPCService::LookUpWalletAccount() {
  return service::LookUpWalletAccount(*wallet_, *client_, [](const Error& e) {
    Logger().Errorf("corvex.GetAccount: error={}", e.message());
  });
}

Status NimbarNodeRPCService::WalletGetAccount(const client::GetAccountArgs&,
                                              WalletGetAccountResult* r) {
  auto acc = WithDeadline<Account>([this]() -> Expected<Account> { return LookUpWalletAccount(); });
  if (!acc) return Fail(acc.error());
  r->Account = std::make_shared<Account>(std::move(*acc));
  r->Ok = true;
  return {};
}

Expected<WalletSendResult> NimbarNodeRPCService::Send(const WalletSendArgs& a) {
  return SendFromWallet(a, cfg_->GetString("genesis.chainID"), *wallet_, *client_);
}

Status NimbarNodeRPCService::WalletSend(const WalletSendArgs& a, WalletSendResult* r) {
  if (auto st = CheckLocalCaller(a.Context()); !st) return st;
  if (!wallet_->CheckPassword(a.Password)) return Fail(ErrPasswordMismatch);
  if (a.Amount.NoNil().IsZero()) return Fail(ErrZeroTokens);
  if (auto to = ParseRecipient(a.To); !to) return Fail(to.error());
  WalletSendArgs args = a;  // the worker may outlive the call's record
  auto sent = WithDeadline<WalletSendResult>([this, args] { return Send(args); });
  if (!sent) return Fail(sent.error());
  *r = std::move(*sent);
  return {};
}

Status NimbarNodeRPCService::WalletSign(const WalletSignArgs& a, WalletSignResult* r) {
  if (auto st = CheckLocalCaller(a.Context()); !st) return st;
  std::string text =
      "\x19"
      "Ethereum Signed Message:\n" +
      std::to_string(a.Msg.size()) + a.Msg;
  auto sig = miner_->PrivateKey().Sign(Bytes(text));
  if (!sig) return Fail(sig.error());
  r->Signature = common::Bytes2Hex(sig->ToBytes());
  return {};
}

}  // namespace corvex::rpc::service
