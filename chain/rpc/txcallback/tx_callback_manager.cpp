#include "chain/rpc/txcallback/tx_callback_manager.h"

#include "chain/log/logger.h"

namespace corvex::rpc {

namespace {

// The "rpc" module logger of the chain library.
void ModuleInfo(std::string_view line) {
  static const log::Entry kLog = log::GetLoggerForModule("rpc");
  kLog.Info(line);
}

}  // namespace

TxCallbackManager::TxCallbackManager(Clock now, InfoLog info)
    : now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      info_(info ? std::move(info) : InfoLog(ModuleInfo)) {}

void TxCallbackManager::AddCallback(const common::Hash& txHash,
                                    std::function<void(const core::Block&)> cb) {
  std::lock_guard<std::mutex> lock(mu_);
  auto entry = std::make_shared<const Callback>(Callback{txHash.Hex(), now_(), std::move(cb)});
  auto& slot = txHashToCallback_[entry->txHash];
  if (slot) info_("Overwriting tx callback, txHash=" + entry->txHash);
  slot = entry;
  callbacks_.push_back(std::move(entry));
}

std::pair<std::shared_ptr<const Callback>, bool> TxCallbackManager::RemoveCallback(
    const common::Hash& txHash) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = txHashToCallback_.find(txHash.Hex());
  if (it == txHashToCallback_.end()) return {nullptr, false};
  auto cb = std::move(it->second);
  txHashToCallback_.erase(it);  // the list keeps its reference until Trim passes it
  return {std::move(cb), true};
}

void TxCallbackManager::Trim() {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = now_();
  while (!callbacks_.empty()) {
    const auto& cb = callbacks_.front();
    if (now - cb->created < kExpiry) break;
    // Only the map entry that is this very registration goes; one that a later
    // registration replaced, or that was removed already, is left alone.
    auto it = txHashToCallback_.find(cb->txHash);
    if (it != txHashToCallback_.end() && it->second == cb) {
      info_("Removing timedout tx callback, txHash=" + cb->txHash);
      txHashToCallback_.erase(it);
    }
    callbacks_.pop_front();
  }
}

std::unique_ptr<TxCallbackManager> NewTxCallbackManager() {
  return std::make_unique<TxCallbackManager>();
}

TxCallbackManager& GlobalTxCallbackManager() {
  static TxCallbackManager* mgr = NewTxCallbackManager().release();
  return *mgr;
}

}  // namespace corvex::rpc
