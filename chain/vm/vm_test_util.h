// Test helpers of chain/vm: a one-frame runner over the Constantinople table that records,
// through the tracer, the stack as it stood before each step, so tests can read the stack
// a program leaves at its final STOP.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "chain/vm/contract.h"
#include "chain/vm/evm.h"
#include "chain/vm/interpreter.h"
#include "chain/vm/params/protocol.h"

namespace corvex::vm::uint256 {
// GoogleTest prints words in decimal.
inline void PrintTo(const U256& w, std::ostream* os) { *os << w.Dec(); }
}  // namespace corvex::vm::uint256

namespace corvex::vm::testutil {

inline const common::Address kCaller = common::HexToAddress("0x1000");
inline const common::Address kSelf = common::HexToAddress("0x2000");

struct StepRecord {
  uint64_t pc;
  OpCode op;
  uint64_t gas;
  uint64_t cost;
  int depth;
  std::string err;  // empty for a step reported before it executes
};

class RecordingTracer final : public Tracer {
 public:
  Error CaptureEnd(std::span<const uint8_t>, uint64_t, int64_t, const Error&) override {
    return {};
  }
  Error CaptureFault(EVM&, uint64_t pc, OpCode op, uint64_t gas, uint64_t cost, const Memory&,
                     const Stack&, const Contract&, int depth, const Error& err) override {
    faults.push_back({pc, op, gas, cost, depth, err.message()});
    return {};
  }
  Error CaptureStart(const common::Address&, const common::Address&, bool, std::span<const uint8_t>,
                     uint64_t, const Word&) override {
    return {};
  }
  Error CaptureState(EVM&, uint64_t pc, OpCode op, uint64_t gas, uint64_t cost,
                     const Memory& memory, const Stack& stack, const Contract&, int depth,
                     const Error& err) override {
    states.push_back({pc, op, gas, cost, depth, err.message()});
    lastStack.assign(stack.Data().begin(), stack.Data().end());
    lastMemory.assign(memory.Data().begin(), memory.Data().end());
    return {};
  }

  std::vector<StepRecord> states, faults;
  std::vector<Word> lastStack;  // the stack before the last reported step, bottom first
  std::vector<uint8_t> lastMemory;
};

struct Outcome {
  RunResult result;
  uint64_t gasLeft = 0;
  std::vector<Word> stack;  // the stack before the last step
  std::vector<uint8_t> memory;
  RecordingTracer tracer;
};

// Runs code as one frame with the given gas, tracing every step.
// state may be null for code that touches no state; ctx is the call context.
inline std::unique_ptr<Outcome> RunCode(const std::vector<uint8_t>& code, uint64_t gas,
                                        JumpTable table = newConstantinopleInstructionSet(),
                                        bool readOnly = false, StateDB* state = nullptr,
                                        Context ctx = {}, std::vector<uint8_t> input = {},
                                        const params::ChainConfig* config = nullptr) {
  auto out = std::make_unique<Outcome>();
  EVM evm(config ? config : &params::TestChainConfig(), state, std::move(ctx));
  Config cfg;
  cfg.Debug = true;
  cfg.Tracer = &out->tracer;
  cfg.JumpTable = table;
  EVMInterpreter interp(&evm, std::move(cfg), params::CorvexGasTable);
  AccountRef caller(kCaller);
  AccountRef self(kSelf);
  auto contract = Contract::NewContract(&caller, &self, Word(), Word(), gas);
  contract->SetCallCode(nullptr, common::Hash(), code);
  out->result = interp.Run(*contract, input, readOnly);
  out->gasLeft = contract->Gas;
  out->stack = out->tracer.lastStack;
  out->memory = out->tracer.lastMemory;
  return out;
}

// Code builders.
inline void Push(std::vector<uint8_t>& code, const Word& v) {
  code.push_back(PUSH32);
  auto b = v.Bytes32();
  code.insert(code.end(), b.begin(), b.end());
}

}  // namespace corvex::vm::testutil
