/*
 * Answers the node's own calls from its collaborators and hands the wallet calls to a
 * WalletMethods member set up for this node. Methods() puts both groups in one table whose
 * handlers point back into the service, so the table must not be used once the service is gone.
 * Each handler here fills the result through its pointer and returns an empty Status on success.
 * WalletSign checks the caller before it touches the node key.
 */
#include "chain/rpc/service/service.h"

#include <chrono>

#include "chain/common/hex.h"
#include "chain/rpc/service/local_caller.h"
#include "chain/rpc/service/logger.h"
#include "chain/rpc/service/summary.h"
#include "chain/rpc/service/version.h"

namespace corvex::rpc::service {

namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

WalletMethods::Options NodeWalletOptions(const config::Reader* cfg) {
  return {
      .chain_id_key = "genesis.chainID",
      .chain_call_limit = [cfg] { return std::chrono::seconds(cfg->GetInt("rpc.timeoutSecs")); },
      // Any caller can cause a failed lookup, so its line is rate-limited.
      .lookup_failed =
          [](const Error& e) {
            Logger()
                .Limited("corvex.GetAccount")
                .Errorf("corvex.GetAccount: error={}", e.message());
          }};
}

NimbarNodeRPCService::NimbarNodeRPCService(dispatcher::Dispatcher* dispatcher,
                                           blockchain::Chain* chain, uptime::UptimeMiner* miner,
                                           wallet::Wallet* wallet,
                                           std::shared_ptr<client::Client> client,
                                           config::Reader* cfg)
    : dispatcher_(dispatcher),
      chain_(chain),
      miner_(miner),
      wallet_methods_(wallet, std::move(client), cfg, NodeWalletOptions(cfg)) {}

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
  wallet_methods_.Register(s);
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
  // Without a block or header the height counts as 0, and the test on the next line keeps the
  // unsigned subtraction from wrapping: a tip at 1001 gives 1000, while 0 stays 0.
  uint64_t height = tip->Block && tip->Block->BlockHeader ? tip->Block->BlockHeader->Height : 0;
  r->CurrentHeight.value = height > 0 ? height - 1 : 0;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Goes through decimal text because mpz_class has no constructor from long long, which the
  // second count may be.
  r->CurrentTime.value =
      mpz_class(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
  return {};
}

Status NimbarNodeRPCService::GetPeers(const GetPeersArgs& a, GetPeersResult* r) {
  r->Peers = dispatcher_->Peers(a.SkipNimbarNode);
  return {};
}

Status NimbarNodeRPCService::GetNimbarNodeSummary(const NoArgs&, GetNimbarNodeSummaryResult* r) {
  // The address is derived from the same private key that signs, so the signature inside the
  // summary can be checked against the address at its start.
  auto summary = NodeSummary(miner_->PrivateKey().PublicKey().Address(), miner_->BlsKey(),
                             miner_->PrivateKey());
  if (!summary) return Fail(summary.error());
  r->Summary = std::move(*summary);
  return {};
}

// The length is the message's byte count in decimal, so "abc" is signed as the prefix followed by
// 3abc. The literal is split after \x19 because a hex escape swallows every hex digit after it,
// and the E of Ethereum is one.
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
