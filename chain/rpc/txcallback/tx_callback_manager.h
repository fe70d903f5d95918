// TxCallbackManager: functions to be called when a given transaction is seen in a block,
// keyed by the transaction hash's text ("0x" and 64 lower-case digits). A registration
// expires 60 seconds after it was made: Trim walks the registrations oldest first and
// forgets those that are older, unless a later registration for the same hash replaced
// them or RemoveCallback already took them out. Ages are read on the steady clock, so a
// step of the wall clock neither drops fresh registrations nor keeps stale ones.
//
//   mgr.AddCallback(tx_hash, [](const core::Block& b) { ... });
//   auto [cb, found] = mgr.RemoveCallback(tx_hash);   // when the block with it arrives
//   if (found) cb->Callback(block);
//   mgr.Trim();                                       // from time to time
//
// The manager logs at info level "Overwriting tx callback, txHash=<hash>" when a
// registration replaces another, and "Removing timedout tx callback, txHash=<hash>" when
// Trim forgets one.
//
// Thread contract: every method may be called from any thread; each holds the manager's
// lock for its whole run. The callback functions are never run by the manager itself.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "chain/common/hash.h"

namespace corvex::core {
// The chain data model's block record; the manager only passes references to it on.
struct Block;
}  // namespace corvex::core

namespace corvex::rpc {

// One registration.
struct Callback {
  std::string txHash;                                // the hash's text
  std::chrono::steady_clock::time_point created;     // when it was registered
  std::function<void(const core::Block&)> Callback;  // what to call
};

class TxCallbackManager {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using InfoLog = std::function<void(std::string_view line)>;

  // How long a registration lives.
  static constexpr std::chrono::seconds kExpiry{60};

  // `now` and `info` replace the steady clock and the "rpc" module logger (tests
  // give their own); empty ones take the defaults.
  explicit TxCallbackManager(Clock now = {}, InfoLog info = {});
  TxCallbackManager(const TxCallbackManager&) = delete;
  TxCallbackManager& operator=(const TxCallbackManager&) = delete;

  void AddCallback(const common::Hash& txHash, std::function<void(const core::Block&)> cb);
  // The registration for the hash, taken out of the table, and whether there was one.
  std::pair<std::shared_ptr<const Callback>, bool> RemoveCallback(const common::Hash& txHash);
  // Forgets the registrations older than kExpiry.
  void Trim();

 private:
  Clock now_;
  InfoLog info_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Callback>> txHashToCallback_;
  std::deque<std::shared_ptr<const Callback>> callbacks_;  // in order of registration
};

// An empty manager.
std::unique_ptr<TxCallbackManager> NewTxCallbackManager();

// The package's one manager, made empty at first use.
TxCallbackManager& GlobalTxCallbackManager();

}  // namespace corvex::rpc
