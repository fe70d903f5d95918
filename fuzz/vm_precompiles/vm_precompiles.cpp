// Feeds arbitrary input to every precompile through the machine's call path, as a
// contract would: byte 0 picks the precompile, byte 1 the height (below or from the
// cheaper curve prices), the rest is the input. The call has a bounded gas, as every real
// call does, so inputs whose price exceeds it are refused before they run; the lengths
// inside a modular-exponentiation input can never make it allocate more than it paid for.
//
// Whatever the input, the call must end, charge at most its gas (all of it on failure),
// and give results of the sizes the precompile promises. The staking precompiles run on a
// state without staking pools, so they parse their summaries and then refuse.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "chain/vm/precompiled_eth.h"
#include "chain/vm/precompiled_test_util.h"
#include "chain/vm/staking.h"

namespace vm = corvex::vm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const uint8_t kNumbers[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                     0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf};
  const uint8_t number = kNumbers[data[0] % std::size(kNumbers)];
  const uint64_t height =
      data[1] % 2 == 0 ? vm::HeightCheaperBn256 - 1 : vm::HeightStakingPrecompiles;
  const std::span<const uint8_t> input(data + 2, size - 2);
  constexpr uint64_t kGas = 10'000'000;

  vm::testutil::MemoryStateDB db;
  db.height = height;
  const auto caller = corvex::common::HexToAddress("0x1000");
  db.accounts[caller].corvex = mpz_class("1000000000000000000000000");
  db.accounts[caller].balance = mpz_class("1000000000000000000000000");
  const auto r = vm::testutil::CallPrecompile(db, number, input, kGas);
  if (r.gasUsed > kGas) std::abort();
  if (!r.err.empty()) {
    if (r.gasUsed != kGas || !r.out.empty()) std::abort();
    return 0;
  }
  const size_t n = r.out.size();
  switch (number) {
    case 0x01:
      if (n != 0 && n != 32) std::abort();
      break;
    case 0x02:
    case 0x03:
    case 0xc9:
    case 0xca:
      if (n != 32) std::abort();
      break;
    case 0x04:
      if (!std::equal(r.out.begin(), r.out.end(), input.begin(), input.end())) std::abort();
      break;
    case 0x06:
    case 0x07:
      if (n != 64) std::abort();
      break;
    case 0x08:
      if (n != 32 || (r.out != std::vector<uint8_t>(vm::true32Byte.begin(), vm::true32Byte.end()) &&
                      r.out != std::vector<uint8_t>(32, 0))) {
        std::abort();
      }
      break;
    case 0x05:
      break;
    default:  // 0xcb to 0xcf answer nothing on success
      if (n != 0) std::abort();
  }
  // The summary reader on its own, for the lengths the precompiles never pass.
  if (auto s = vm::parseBLSSummary(input)) {
    if (s->holderSig.ToBytes().size() != input.size() - 164) std::abort();
  }
  return 0;
}
