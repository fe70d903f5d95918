// The public VMTests (one message call against a plain account state, Constantinople
// rules), every test whose opcodes this machine defines: the call ends as the test expects
// (normally, or with an exceptional halt), with the expected gas left, storage and logs.
// Tests that reach BLOCKHASH, COINBASE or DIFFICULTY must instead fail with this chain's
// "not supported" errors.
//
// The vectors were filled under the prices of the first forks: the classic SSTORE price
// (20000 to set a zero slot, 5000 for every other write) where this chain always meters
// SSTORE by EIP-1283 (its own table is tested in gas_test.cpp), and the state-access and
// EXP prices from before EIP-150 and EIP-160. The run here swaps that SSTORE price into the
// instruction table and hands the interpreter a gas table of those prices, so that the
// vectors check everything else.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "chain/common/big_forms.h"
#include "chain/common/hex.h"
#include "chain/crypto/sha3/sha3.h"
#include "chain/rlp/rlp.h"
#include "chain/vm/state_test_util.h"
#include "chain/vm/variant_test_util.h"
#include "chain/vm/vm_test_util.h"
#include "platform/testkit/testkit.h"

namespace corvex::vm {
namespace {

using testutil::MemoryStateDB;

mpz_class Num(const nlohmann::json& j) {
  std::string s = j.get<std::string>();
  if (s.rfind("0x", 0) == 0) s = s.substr(2);
  if (s.empty()) return 0;
  return mpz_class(s, 16);
}

common::Hash Slot(const nlohmann::json& j) { return common::BigToHash(Num(j)); }

// The opcodes the code can reach (push data skipped).
std::vector<uint8_t> Opcodes(const std::vector<uint8_t>& code) {
  std::vector<uint8_t> ops;
  for (size_t pc = 0; pc < code.size(); ++pc) {
    ops.push_back(code[pc]);
    if (code[pc] >= PUSH1 && code[pc] <= PUSH32) pc += code[pc] - PUSH1 + 1;
  }
  return ops;
}

Expected<uint64_t> ClassicSStoreGas(const params::GasTable&, EVM& evm, Contract& contract,
                                    Stack& stack, Memory&, uint64_t) {
  common::Hash key, value;
  stack.Back(0).ToBytes32(key.data());
  stack.Back(1).ToBytes32(value.data());
  const common::Hash current = evm.StateDB->GetState(contract.Address(), key);
  if (current.IsEmpty() && !value.IsEmpty()) return uint64_t{20000};
  if (!current.IsEmpty() && value.IsEmpty()) evm.StateDB->AddRefund(15000);
  return uint64_t{5000};
}

constexpr params::GasTable kFirstForkPrices{
    .ExtcodeSize = 20,
    .ExtcodeCopy = 20,
    .ExtcodeHash = 400,
    .Balance = 20,
    .SLoad = 50,
    .Calls = 40,
    .Suicide = 0,
    .ExpByte = 10,
    .CreateBySuicide = 0,
};

void LoadState(const nlohmann::json& accounts, MemoryStateDB* db) {
  for (const auto& [addr, acc] : accounts.items()) {
    auto& a = db->accounts[common::HexToAddress(addr)];
    a.balance = Num(acc["balance"]);
    a.nonce = Num(acc["nonce"]).get_ui();
    a.code = common::FromHex(acc["code"].get<std::string>());
    for (const auto& [k, v] : acc["storage"].items()) a.storage[Slot(k)] = Slot(v);
  }
  db->Commit();
}

// The interpreter is shared by both builds of the machine; the relay node's runs the
// vectors over a state that refuses the operations its build lacks.
class VMTests : public testing::TestWithParam<MachineVariant> {};
INSTANTIATE_TEST_SUITE_P(Variants, VMTests, testing::ValuesIn(testutil::kVariants),
                         testutil::VariantName);

TEST_P(VMTests, PublicVectorsWhoseOpcodesAreDefined) {
  JumpTable table = newConstantinopleInstructionSet();
  table[SSTORE].gasCost = ClassicSStoreGas;
  int ran = 0, deviations = 0, skipped = 0;
  std::vector<std::filesystem::path> files;
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(testkit::VectorPath("evm/VMTests"))) {
    if (e.path().extension() == ".json") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 600u);
  for (const auto& file : files) {
    const auto doc = nlohmann::json::parse(testkit::ReadFile(file));
    for (const auto& [name, t] : doc.items()) {
      SCOPED_TRACE(file.parent_path().filename().string() + "/" + name);
      const auto& exec = t["exec"];
      const auto code = common::FromHex(exec["code"].get<std::string>());
      bool defined = true, unsupported = false;
      for (uint8_t op : Opcodes(code)) {
        if (op == BLOCKHASH || op == COINBASE || op == DIFFICULTY) unsupported = true;
        // 0xfe is the designated invalid instruction: tests use it to halt on purpose.
        if (!table[op].valid && op != 0xfe) defined = false;
      }
      if (!defined) {
        ++skipped;
        continue;
      }
      MemoryStateDB db;
      db.UseVariant(GetParam());
      LoadState(t["pre"], &db);
      Context ctx;
      ctx.Origin = common::HexToAddress(exec["origin"].get<std::string>());
      ctx.GasPrice = Num(exec["gasPrice"]);
      ctx.Coinbase = common::HexToAddress(t["env"]["currentCoinbase"].get<std::string>());
      ctx.GasLimit = Num(t["env"]["currentGasLimit"]).get_ui();
      ctx.BlockNumber = Num(t["env"]["currentNumber"]);
      ctx.Time = Num(t["env"]["currentTimestamp"]);
      ctx.Difficulty = Num(t["env"]["currentDifficulty"]);
      EVM evm(&params::TestChainConfig(), &db, ctx, testutil::VariantConfig(GetParam()));
      Config cfg = testutil::VariantConfig(GetParam());
      cfg.JumpTable = table;
      EVMInterpreter in(&evm, std::move(cfg), kFirstForkPrices);
      AccountRef caller(common::HexToAddress(exec["caller"].get<std::string>()));
      AccountRef self(common::HexToAddress(exec["address"].get<std::string>()));
      const uint64_t gas = Num(exec["gas"]).get_ui();
      auto contract =
          Contract::NewContract(&caller, &self, Word::FromBig(Num(exec["value"])), Word(), gas);
      contract->SetCallCode(nullptr, common::Hash(), code);
      auto r = in.Run(*contract, common::FromHex(exec["data"].get<std::string>()), false);

      if (unsupported) {
        // A test that expects a normal end cannot pass as filled: the run must fail with
        // one of the chain's own texts. One that expects a halt may halt before reaching
        // the instruction.
        ++deviations;
        ASSERT_TRUE(r.err);
        if (t.contains("post")) {
          EXPECT_NE(r.err.message().find("not supported"), std::string::npos) << r.err.message();
        }
        continue;
      }
      ++ran;
      if (!t.contains("post")) {
        EXPECT_TRUE(r.err) << "expected an exceptional halt";
        continue;
      }
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(contract->Gas, Num(t["gas"]).get_ui()) << "gas left";
      EXPECT_EQ(common::Bytes2Hex(r.data), t["out"].get<std::string>().substr(2));
      for (const auto& [addr, acc] : t["post"].items()) {
        std::map<common::Hash, common::Hash> want;
        for (const auto& [k, v] : acc["storage"].items()) {
          if (!Slot(v).IsEmpty()) want[Slot(k)] = Slot(v);
        }
        std::map<common::Hash, common::Hash> got;
        for (const auto& [k, v] : db.accounts[common::HexToAddress(addr)].storage) {
          if (!v.IsEmpty()) got[k] = v;
        }
        EXPECT_EQ(got, want) << "storage of " << addr;
      }
      auto encoded = rlp::EncodeToBytes(db.logs);
      ASSERT_TRUE(encoded);
      common::Hash logsHash;
      crypto::Keccak256Digest(*encoded, logsHash.data());
      EXPECT_EQ(logsHash.Hex(), t["logs"].get<std::string>()) << "logs";
    }
  }
  // Only the few vectors that call or create are left out.
  EXPECT_GT(ran, 590) << "skipped " << skipped << ", deviations " << deviations;
  RecordProperty("ran", ran);
  RecordProperty("skipped", skipped);
}

}  // namespace
}  // namespace corvex::vm
