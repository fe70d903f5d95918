// Instructions per second of the interpreter on two loops, next to @ethereumjs/evm (at the
// Constantinople fork, in Node.js, tests/interop/vm_oracle.mjs) running the same bytecode
// in the same run. Target: at least 10 times its rate.
//
//   arith:  a counter loop whose body is 256-bit ADD, MUL, SUB, DIV, MOD, ADDMOD, MULMOD
//           and EXP on full-width values.
//   keccak: a counter loop hashing 64 bytes of memory (SHA3) and storing the digest back.
//
// Each BM_Versus iteration is one round: our interpreter runs the program for a fixed
// number of times, timed here, then the peer runs it (after a warm-up in the same process)
// and reports its own time for the runs, so Node's start-up is not counted. Rounds
// alternate the sides; the counters are each side's instructions per second summed over
// all rounds, and "ratio" is ours / theirs. BM_Ours gives our rate alone, and
// BM_Word* compare single 256-bit operations of the word type against GMP, which is what
// decided the stack's value type.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/times_reporter.h"
#include "chain/common/hex.h"
#include "chain/vm/contract.h"
#include "chain/vm/evm.h"
#include "chain/vm/interpreter.h"
#include "chain/vm/params/protocol.h"
#include "platform/testkit/testkit.h"

namespace {

using namespace corvex::vm;  // NOLINT
using corvex::Error;

constexpr uint64_t kGas = 1'000'000'000;

void Push32(std::vector<uint8_t>& c, const Word& v) {
  c.push_back(PUSH32);
  auto b = v.Bytes32();
  c.insert(c.end(), b.begin(), b.end());
}

// counter on the stack; body; counter - 1; loop while non-zero.
std::vector<uint8_t> Loop(uint16_t iterations, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> c = {0x61, static_cast<uint8_t>(iterations >> 8),
                            static_cast<uint8_t>(iterations), JUMPDEST};
  c.insert(c.end(), body.begin(), body.end());
  c.insert(c.end(), {PUSH1, 1, SWAP1, SUB, DUP1, PUSH1, 3, JUMPI, STOP});
  return c;
}

std::vector<uint8_t> ArithProgram() {
  const Word a = Word::FromBytes(corvex::common::FromHex(
      "0xd4e56740f876aef8c010b86a40d5f56745a118d0906a34e69aec8c0db1cb8fa3"));
  const Word b = Word::FromBytes(corvex::common::FromHex(
      "0x41941023680923e0fe4d74a34bdac8141f2540e3ae90623718e47d66d1ca4a2d"));
  const Word m = Word::FromBytes(
      corvex::common::FromHex("0x6341fd3daf94b748c72ced5a5b26028f2474f5f00d824504e4fa37a75767e1"));
  std::vector<uint8_t> body;
  Push32(body, a);
  Push32(body, b);
  body.insert(body.end(), {DUP2, DUP2, ADD, DUP3, MUL, DUP2, SWAP1, SUB, DUP2, SWAP1, DIV});
  body.insert(body.end(), {DUP3, SWAP1, MOD});
  Push32(body, m);
  body.insert(body.end(), {DUP4, DUP4, ADDMOD});
  Push32(body, m);
  body.insert(body.end(), {DUP5, DUP5, MULMOD, ADD, ADD});
  body.insert(body.end(), {PUSH1, 17, DUP4, EXP, XOR, POP, POP, POP});
  return Loop(2000, body);
}

std::vector<uint8_t> KeccakProgram() {
  // Digest of memory [0, 64) written back at 0: each round hashes the previous digest.
  std::vector<uint8_t> body = {PUSH1, 64, PUSH1, 0, SHA3, PUSH1, 0, MSTORE};
  return Loop(2000, body);
}

struct Runner {
  explicit Runner(std::vector<uint8_t> code) : code(std::move(code)) {
    cfg.JumpTable = newConstantinopleInstructionSet();
  }
  // Runs once; returns the gas used.
  uint64_t Run() {
    EVM evm(&params::TestChainConfig());
    EVMInterpreter in(&evm, cfg, params::CorvexGasTable);
    auto contract = Contract::NewContract(&caller, &self, Word(), Word(), kGas);
    contract->SetCallCode(nullptr, corvex::common::Hash(), code);
    auto r = in.Run(*contract, {}, false);
    if (r.err) {
      std::fprintf(stderr, "vm bench: program failed: %s\n", r.err.message().c_str());
      std::abort();
    }
    return kGas - contract->Gas;
  }
  std::vector<uint8_t> code;
  Config cfg;
  AccountRef caller{corvex::common::HexToAddress("0x01")};
  AccountRef self{corvex::common::HexToAddress("0x02")};
};

// The instructions one run executes, counted through the tracer.
uint64_t CountSteps(const std::vector<uint8_t>& code) {
  struct Counter final : Tracer {
    Error CaptureEnd(std::span<const uint8_t>, uint64_t, int64_t, const Error&) override {
      return {};
    }
    Error CaptureFault(EVM&, uint64_t, OpCode, uint64_t, uint64_t, const Memory&, const Stack&,
                       const Contract&, int, const Error&) override {
      return {};
    }
    Error CaptureStart(const corvex::common::Address&, const corvex::common::Address&, bool,
                       std::span<const uint8_t>, uint64_t, const Word&) override {
      return {};
    }
    Error CaptureState(EVM&, uint64_t, OpCode, uint64_t, uint64_t, const Memory&, const Stack&,
                       const Contract&, int, const Error&) override {
      ++steps;
      return {};
    }
    uint64_t steps = 0;
  } counter;
  Runner r(code);
  r.cfg.Debug = true;
  r.cfg.Tracer = &counter;
  r.Run();
  return counter.steps;
}

const std::vector<uint8_t>& Program(int which) {
  static const std::vector<uint8_t> arith = ArithProgram(), keccak = KeccakProgram();
  return which == 0 ? arith : keccak;
}

void BM_Ours(benchmark::State& st) {
  Runner r(Program(static_cast<int>(st.range(0))));
  const uint64_t steps = CountSteps(r.code);
  for (auto _ : st) benchmark::DoNotOptimize(r.Run());
  st.counters["instr_per_s"] =
      benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Ours)->ArgName("keccak")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Versus(benchmark::State& st) {
  if (!corvex::testkit::HaveInterop()) {
    st.SkipWithError("interop peers not installed (tests/interop/node_modules)");
    return;
  }
  const auto& code = Program(static_cast<int>(st.range(0)));
  Runner r(code);
  const uint64_t steps = CountSteps(code);
  const uint64_t gasUsed = r.Run();
  constexpr int kOursRuns = 200, kTheirRuns = 20;
  nlohmann::json req = {{"programs",
                         {{{"code", corvex::common::Bytes2Hex(code)},
                           {"gas", std::to_string(kGas)},
                           {"warmup", 10},
                           {"repeat", kTheirRuns}}}}};
  double ours_s = 0, theirs_s = 0;
  uint64_t ours_n = 0, theirs_n = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kOursRuns; ++i) benchmark::DoNotOptimize(r.Run());
    ours_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ours_n += kOursRuns;

    auto res = corvex::testkit::RunNode("vm_oracle.mjs", {}, req.dump());
    if (res.exit_code != 0) {
      st.SkipWithError(("peer failed: " + res.output).c_str());
      return;
    }
    auto line = nlohmann::json::parse(res.output.substr(0, res.output.find('\n')));
    if (line.contains("error") || line["gasUsed"].get<std::string>() != std::to_string(gasUsed)) {
      st.SkipWithError(("peer disagrees: " + line.dump()).c_str());
      return;
    }
    theirs_s += std::stod(line["nanos"].get<std::string>()) * 1e-9;
    theirs_n += kTheirRuns;
  }
  const double ours_ips = static_cast<double>(steps * ours_n) / ours_s;
  const double theirs_ips = static_cast<double>(steps * theirs_n) / theirs_s;
  st.counters["steps"] = static_cast<double>(steps);
  st.counters["ours_ips"] = ours_ips;
  st.counters["theirs_ips"] = theirs_ips;
  st.counters["ratio"] = ours_ips / theirs_ips;
}
BENCHMARK(BM_Versus)
    ->ArgName("keccak")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(4)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// One 256-bit operation on the word type and on GMP integers reduced to 256 bits.
const Word kA = Word::FromBytes(
    corvex::common::FromHex("0xd4e56740f876aef8c010b86a40d5f56745a118d0906a34e69aec8c0db1cb8fa3"));
const Word kB = Word::FromBytes(
    corvex::common::FromHex("0x41941023680923e0fe4d74a34bdac8141f2540e3ae90623718e47d66d1"));

void BM_WordOps(benchmark::State& st) {
  Word a = kA, b = kB, n = uint256::Shr(kA, 3);
  for (auto _ : st) {
    Word x = uint256::Add(a, b);
    x = uint256::Mul(x, b);
    x = uint256::Div(x, b);
    x = uint256::MulMod(x, a, n);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_WordOps);

void BM_GmpOps(benchmark::State& st) {
  const mpz_class a = kA.ToBig(), b = kB.ToBig(), n = uint256::Shr(kA, 3).ToBig();
  mpz_class x, mask = (mpz_class(1) << 256) - 1;
  for (auto _ : st) {
    x = a + b;
    x &= mask;
    x *= b;
    x &= mask;
    x /= b;
    x = (x * a) % n;
    benchmark::DoNotOptimize(x.get_mpz_t());
  }
}
BENCHMARK(BM_GmpOps);

// The operations most instructions are made of: add, subtract, compare, and.
void BM_WordLight(benchmark::State& st) {
  Word a = kA, b = kB;
  for (auto _ : st) {
    Word x = uint256::Add(a, b);
    x = uint256::Sub(x, a);
    x = uint256::And(x, a);
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(x < a);
  }
}
BENCHMARK(BM_WordLight);

void BM_GmpLight(benchmark::State& st) {
  const mpz_class a = kA.ToBig(), b = kB.ToBig();
  mpz_class x, mask = (mpz_class(1) << 256) - 1;
  for (auto _ : st) {
    x = a + b;
    x &= mask;
    x -= a;
    if (x < 0) x += mask + 1;
    x &= a;
    benchmark::DoNotOptimize(x.get_mpz_t());
    benchmark::DoNotOptimize(x < a);
  }
}
BENCHMARK(BM_GmpLight);

}  // namespace

int main(int argc, char** argv) {
  return corvex::bench::RunAndReport(argc, argv, [](const corvex::bench::TimesReporter& t) {
    for (const char* row : {"BM_Versus/keccak:0/iterations:4/real_time",
                            "BM_Versus/keccak:1/iterations:4/real_time"}) {
      auto ratio = t.Counter(row, "ratio");
      auto ours = t.Counter(row, "ours_ips"), theirs = t.Counter(row, "theirs_ips");
      if (ratio && ours && theirs) {
        std::printf(
            "%s: %.1f M instr/s vs @ethereumjs/evm %.2f M instr/s: ratio %.1f (target 10)\n", row,
            *ours / 1e6, *theirs / 1e6, *ratio);
      }
    }
    if (auto w = t.Time("BM_WordOps"), g = t.Time("BM_GmpOps"); w && g) {
      std::printf("GMP / word type time for ADD, MUL, DIV, MULMOD: %.1f\n", *g / *w);
    }
    if (auto w = t.Time("BM_WordLight"), g = t.Time("BM_GmpLight"); w && g) {
      std::printf("GMP / word type time for ADD, SUB, AND, LT: %.1f\n", *g / *w);
    }
  });
}
