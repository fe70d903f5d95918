// Arbitrary bytecode through the interpreter: it must end (by gas, error or STOP) without
// crashing, never hand back more gas than it was given, and leave the machine's depth,
// read-only flag and integer pool as it found them. The first two bytes choose the gas
// (up to about 6.5 million, enough for long loops and large memory) and the read-only flag.
// The state is an in-memory one.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "chain/vm/contract.h"
#include "chain/vm/evm.h"
#include "chain/vm/interpreter.h"
#include "chain/vm/params/protocol.h"
#include "chain/vm/state_test_util.h"

using namespace corvex::vm;  // NOLINT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t gas = (static_cast<uint64_t>(data[0]) << 8 | data[1]) * 100;
  const bool readOnly = data[0] & 1;
  static const JumpTable table = newConstantinopleInstructionSet();

  // A small state: the running contract holds a balance and some code, so state reads and
  // writes, logs and SELFDESTRUCT all have something to work on.
  corvex::vm::testutil::MemoryStateDB db;
  db.accounts[corvex::common::HexToAddress("0x02")].balance = 1000;
  db.accounts[corvex::common::HexToAddress("0x03")].code = {0x60, 0x01};
  EVM evm(&params::TestChainConfig(), &db);
  Config cfg;
  cfg.JumpTable = table;
  EVMInterpreter in(&evm, std::move(cfg), params::CorvexGasTable);
  AccountRef caller(corvex::common::HexToAddress("0x01"));
  AccountRef self(corvex::common::HexToAddress("0x02"));
  auto contract = Contract::NewContract(&caller, &self, Word(), Word(), gas);
  contract->SetCallCode(nullptr, corvex::common::Hash(),
                        std::vector<uint8_t>(data + 2, data + size));
  auto r = in.Run(*contract, {}, readOnly);
  if (contract->Gas > gas) std::abort();
  if (evm.depth != 0 || in.readOnly || in.intPool != nullptr) std::abort();
  // Output comes only from RETURN and REVERT, within the memory the frame paid for.
  if (r.data.size() > 0xffffffffe0) std::abort();
  return 0;
}
