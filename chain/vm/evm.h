// EVM: the machine object that owns the interpreters and the call-frame bookkeeping they
// share: the call depth, the abort flag that Cancel sets, the gas a pending call may hand
// on (callGasTemp), and the chain configuration. Calls, creations and the state interface
// build on it.
//
// Thread safety: one EVM serves one thread at a time, except Cancel, which any thread may
// call; the interpreter loop reads the flag once per step.
#pragma once

#include <atomic>
#include <cstdint>

#include "chain/vm/params/config.h"

namespace corvex::vm {

class EVM {
 public:
  // config must outlive the EVM.
  explicit EVM(const params::ChainConfig* config) : chainConfig(config) {}
  EVM(const EVM&) = delete;
  EVM& operator=(const EVM&) = delete;

  // Ends the running frames before their next instruction, with no data and no error.
  void Cancel() { abort.store(1, std::memory_order_relaxed); }
  bool Cancelled() const { return abort.load(std::memory_order_relaxed) != 0; }

  const params::ChainConfig* chainConfig;
  int depth = 0;
  std::atomic<int32_t> abort{0};
  uint64_t callGasTemp = 0;
};

}  // namespace corvex::vm
