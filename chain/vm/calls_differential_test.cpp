// Contracts that call, delegate, create and halt, run here over the in-memory state and by
// an independent machine (@ethereumjs/evm at the Constantinople fork,
// tests/interop/vm_oracle.mjs): both must end with the same error kind, gas, output,
// balances, code and storage of the watched accounts.
//
// Known differences, checked as such: a copy past the end of the return data is "evm:
// return data out of bounds" here and out of gas there; a contract created here keeps nonce 0 where
// the other machine gives it 1; and the other machine raises the outside caller's nonce for a
// top-level call (it plays a transaction), so that nonce is not compared.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "chain/common/hex.h"
#include "chain/crypto/keys/keys.h"
#include "chain/crypto/sha3/sha3.h"
#include "chain/vm/evm.h"
#include "chain/vm/params/protocol.h"
#include "chain/vm/state_test_util.h"
#include "chain/vm/variant_test_util.h"
#include "platform/testkit/testkit.h"

namespace corvex::vm {
namespace {

using common::HexToAddress;

// One account of the starting state, loaded alike into the other machine's request and into
// MemoryStateDB. The default nonce of 1 is what makes aaaa's first CREATE land on the address that
// Watched computes; the caller is the exception, since the test gives it nonce 0 whatever stands
// here.
struct Acct {
  const char* address;
  std::string code;
  uint64_t balance = 0;
  uint64_t nonce = 1;
};

// One top-level call from 1000 to aaaa with its starting accounts. Corpus fills the fields by
// position, so reordering them silently changes the cases.
struct Case {
  const char* name;
  std::vector<Acct> accounts;
  uint64_t value = 0;
  // Most cases keep this limit. The 60'000 case needs its own: after the 32000 for CREATE, too
  // little is left for storing 200 bytes of code at 200 gas each, 40000 in all.
  uint64_t gas = 1'000'000;
  // Addresses made by A (0xaaaa) with CREATE at nonce 1 or CREATE2; watched as well.
  bool createsAtNonce1 = false;
  // Both are hex without 0x. An empty salt means that the case makes no CREATE2 contract, so a
  // salt of zero has to be written as 00.
  std::string create2Salt, create2Init;
};

// Compared as text with Acct::address, so a case that lists the caller must spell it exactly like
// this.
const char* kCallerHex = "1000";
// Only these slots are compared. A program that stores its result elsewhere would go unchecked.
const std::vector<uint64_t> kSlots = {0, 1, 2, 3};
// Writes slots 0 and 1 of whichever account it works on. Under DELEGATECALL and CALLCODE that is
// the calling contract, which is why those callers keep their success flag in slot 2.
const char* kRecorder =
    "33600055"
    "34600155"
    "00";  // CALLER -> 0, CALLVALUE -> 1
// Ten bytes of code: 42 is stored as a word at memory 0, then 32 bytes are returned from there.
const char* kReturn42 =
    "602a600052"
    "60206000f3";  // returns the word 42
// Eleven bytes of code. The word fills memory 0..31 with dead in its last two bytes, so the revert
// takes 2 bytes from offset 30 (0x1e).
const char* kCallsRevertDead =
    "61dead600052"
    "6002601efd";  // reverts with dead
// Init code that deploys kReturn42 (19 bytes, pushed with PUSH19 to memory 13..31).
const std::string kDeploy42 = std::string("69") + kReturn42 +
                              "600052"
                              "600a6016f3";

// Call operands are pushed last to first: return size and offset, input size and offset, value
// where the opcode takes one, address, gas. Code pushed as a number and stored at memory 0 sits at
// the right end of the word, so CREATE reads 19 bytes from 13, 11 from 21 or 6 from 26. A program
// that changes length needs its PUSH opcode, size and offset changed together.
std::vector<Case> Corpus() {
  return {
      {"value call records caller and value",
       {{"aaaa",
         "6000600060006000"
         "6005"
         "61bbbb"
         "5a"
         "f1"
         "600255"
         "3d600355"
         "00",
         10},
        {"bbbb", kRecorder}}},
      {"revert data reaches the caller",
       {{"aaaa",
         "6020600060006000"
         "6000"
         "61bbbb"
         "5a"
         "f1"
         "600055"
         "3d600155"
         "60206000f3"},
        {"bbbb", kCallsRevertDead}}},
      {"invalid callee consumes its gas",
       {{"aaaa",
         "6020600060006000"
         "6000"
         "61bbbb"
         "5a"
         "f1"
         "600055"
         "3d600155"
         "5a600255"
         "00"},
        {"bbbb", "fe"}}},
      {"delegatecall keeps caller and value",
       {{"1000", "", 10},
        {"aaaa",
         "6000600060006000"
         "61bbbb"
         "5a"
         "f4"
         "600255"
         "00"},
        {"bbbb", kRecorder}},
       3},
      {"callcode with value",
       {{"aaaa",
         "6000600060006000"
         "6004"
         "61bbbb"
         "5a"
         "f2"
         "600255"
         "00",
         10},
        {"bbbb", kRecorder}}},
      {"staticcall to a writer and to a reader",
       {{"aaaa",
         "6020600060006000"
         "61bbbb"
         "5a"
         "fa"
         "600055"
         "6020600060006000"
         "61cccc"
         "5a"
         "fa"
         "600155"
         "600051"
         "600255"
         "00"},
        {"bbbb",
         "6001600055"
         "00"},
        {"cccc", kReturn42}}},
      {"create then call the new contract",
       {{"aaaa", "72" + kDeploy42 +
                     "600052"
                     "6013600d6000f0"
                     "80600055"
                     "6020600060006000600085"
                     "5a"
                     "f1"
                     "600155"
                     "600051"
                     "600255"
                     "00"}},
       0,
       1'000'000,
       true},
      {"create2 and the new code's hash",
       {{"aaaa", "72" + kDeploy42 +
                     "600052"
                     "6077"
                     "6013600d6000f5"
                     "80600055"
                     "3f600155"
                     "00"}},
       0,
       1'000'000,
       false,
       "77",
       kDeploy42},
      {"create whose init code reverts",
       {{"aaaa", std::string("6a") + kCallsRevertDead +
                     "600052"
                     "600b60156000f0"
                     "600055"
                     "3d600155"
                     "00"}},
       0,
       1'000'000,
       true},
      {"create whose code storage runs out of gas",
       {{"aaaa",
         "65"
         "6100c86000f3"
         "600052"
         "6006601a6000f0"
         "600055"
         "5a600155"
         "00"}},
       0,
       60'000,
       true},
      {"recursion until the gas runs out",
       {{"aaaa",
         "600054600101600055"
         "60006000600060006000"
         "30"
         "5a"
         "f1"
         "00"}},
       0,
       3'000'000},
      {"selfdestruct moves the balance",
       {{"aaaa",
         "61bbbb"
         "ff",
         50},
        {"bbbb", "00"}}},
      {"value to an absent account",
       {{"aaaa",
         "6000600060006000"
         "6003"
         "61dddd"
         "5a"
         "f1"
         "600055"
         "00",
         10}}},
      {"value above the balance returns the gas",
       {{"aaaa",
         "6000600060006000"
         "6005"
         "61bbbb"
         "5a"
         "f1"
         "600055"
         "5a600155"
         "00",
         1},
        {"bbbb", kRecorder}}},
      {"gas operand far above what is left",
       {{"aaaa",
         "6000600060006000"
         "6000"
         "61bbbb"
         "68"
         "400000000000000000"
         "f1"
         "600055"
         "00"},
        {"bbbb",
         "5a600055"
         "00"}}},
      {"return data copied past its end",
       {{"aaaa",
         "6000600060006000"
         "6000"
         "61bbbb"
         "5a"
         "f1"
         "50"
         "602160006000"
         "3e"
         "00"},
        {"bbbb", kReturn42}}},
      {"a revert undoes the nested call's transfer and stores",
       {{"aaaa",
         "6000600060006000"
         "6002"
         "61bbbb"
         "5a"
         "f1"
         "50"
         "60006000fd",
         10},
        {"bbbb", kRecorder}}},
  };
}

// The cast to unsigned char matters because tolower is undefined for negative values, which a
// plain char may hold.
std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The names of the accounts to compare, used both in the request and as keys into the answer. The
// five fixed ones come first and the created ones after them; the test tells a created account by
// its index of 5 or more, so a new fixed name must change that bound too.
std::vector<std::string> Watched(const Case& c) {
  std::vector<std::string> w = {"aaaa", "bbbb", "cccc", "dddd", kCallerHex};
  if (c.createsAtNonce1) {
    // The nonce must equal aaaa's nonce in the case. Cutting the 0x and lowering the case gives
    // the same spelling as the fixed names.
    w.push_back(Lower(crypto::CreateAddress(HexToAddress("0xaaaa"), 1).Hex().substr(2)));
  }
  if (!c.create2Salt.empty()) {
    // The address depends on the hash of the init code, not of the code it deploys, so create2Init
    // must match byte for byte what the program hands to CREATE2.
    auto init = common::FromHex(c.create2Init);
    common::Hash h;
    crypto::Keccak256Digest(init, h.data());
    // The salt is read as base 16 and widened to 32 bytes: "77" becomes 0x77, the number that the
    // program pushes with 6077.
    const common::Hash salt = ToHash(Word::FromBig(mpz_class(c.create2Salt, 16)));
    w.push_back(Lower(crypto::CreateAddress2(HexToAddress("0xaaaa"), salt, h).Hex().substr(2)));
  }
  return w;
}

// The error kind, in the other machine's words.
std::string Kind(std::string err) {
  // Only a leading prefix is cut, five characters long. An empty message, meaning success, passes
  // through unchanged to the end.
  if (err.rfind("evm: ", 0) == 0) err.erase(0, 5);
  if (err == "execution reverted") return "revert";
  if (err == "write protection") return "static state change";
  // Whatever follows these words is dropped, so only the kind is compared and not which opcode it
  // was.
  if (err.rfind("invalid opcode", 0) == 0) return "invalid opcode";
  // The other machine reports a copy past the return data as running out of gas; both
  // end the frame and take all its gas.
  if (err == "return data out of bounds") return "out of gas";
  return err;
}

TEST(Differential, ContractsThatCallAndCreateAgreeWithAnIndependentMachine) {
  if (!testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  const auto corpus = Corpus();
  nlohmann::json req = {{"calls", nlohmann::json::array()}};
  for (const auto& c : corpus) {
    nlohmann::json accounts = nlohmann::json::array();
    bool callerListed = false;
    for (const auto& a : c.accounts) {
      callerListed = callerListed || std::string(a.address) == kCallerHex;
      // Amounts travel as decimal strings, and the results are compared as strings too.
      accounts.push_back(
          {{"address", a.address},
           {"code", a.code},
           {"balance", std::to_string(a.balance)},
           {"nonce", std::to_string(std::string(a.address) == kCallerHex ? 0 : a.nonce)}});
    }
    // A caller that no case lists still has to be in the request, with the zero balance and nonce
    // it gets in the local state below.
    if (!callerListed) accounts.push_back({{"address", kCallerHex}, {"balance", "0"}, {"nonce", "0"}});
    nlohmann::json slots = nlohmann::json::array();
    for (uint64_t s : kSlots) slots.push_back(std::to_string(s));
    req["calls"].push_back({{"accounts", accounts},
                            {"caller", kCallerHex},
                            {"to", "aaaa"},
                            {"value", std::to_string(c.value)},
                            {"gas", std::to_string(c.gas)},
                            {"watch", Watched(c)},
                            {"slots", slots}});
  }
  // The whole corpus goes to one process, which must answer with one JSON object per line in the
  // order of the calls, as answers are matched to cases by position alone.
  auto r = testkit::RunNode("vm_oracle.mjs", {}, req.dump());
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::istringstream lines(r.output);
  std::string line;
  size_t i = 0;
  // The index is declared outside the loop so that the check after it can see how many answers
  // came.
  for (; i < corpus.size() && std::getline(lines, line); ++i) {
    const Case& c = corpus[i];
    SCOPED_TRACE(c.name);
    const auto want = nlohmann::json::parse(line);

    // Both builds of the machine must agree with the oracle: the relay node's older one
    // on a state that refuses the operations its build lacks.
    for (MachineVariant variant : testutil::kVariants) {
      SCOPED_TRACE(variant == MachineVariant::Relay ? "relay machine" : "chain node machine");
      // A fresh state for each variant; otherwise the stores and transfers of the first run would
      // be the second one's starting point.
      testutil::MemoryStateDB db;
      db.UseVariant(variant);
      for (const auto& a : c.accounts) {
        auto& acc = db.accounts[HexToAddress(std::string("0x") + a.address)];
        acc.code = common::FromHex(a.code);
        acc.balance = a.balance;
        acc.nonce = std::string(a.address) == kCallerHex ? 0 : a.nonce;
      }
      db.accounts[HexToAddress("0x1000")];  // the caller exists on both sides
      EVM evm(&params::TestChainConfig(), &db, {}, testutil::VariantConfig(variant));
      AccountRef caller(HexToAddress("0x1000"));
      auto got = evm.Call(caller, HexToAddress("0xaaaa"), {}, c.gas, c.value, 0);

      // A missing error field stands for success and matches the empty message here.
      EXPECT_EQ(Kind(got.err.message()), want.value("error", ""));
      EXPECT_EQ(std::to_string(c.gas - got.leftOverGas), want["gasUsed"].get<std::string>());
      EXPECT_EQ(common::Bytes2Hex(got.ret), want["return"].get<std::string>());
      const auto watched = Watched(c);
      for (size_t k = 0; k < watched.size(); ++k) {
        const std::string& w = watched[k];
        SCOPED_TRACE("account " + w);
        const auto& theirs = want["accounts"][w];
        const auto a = HexToAddress("0x" + w);
        EXPECT_EQ(db.GetBalance(a).get_str(), theirs["balance"].get<std::string>());
        EXPECT_EQ(common::Bytes2Hex(db.GetCode(a)), theirs["code"].get<std::string>());
        for (uint64_t s : kSlots) {
          std::string v = Lower(common::Bytes2Hex(db.GetState(a, ToHash(Word(s)))));
          // Brings the 64 hex digits to the other side's short form: 42 becomes 2a. For an
          // all-zero word the search finds nothing, so the minimum is 63 and one 0 remains.
          v.erase(0, std::min(v.find_first_not_of('0'), v.size() - 1));
          EXPECT_EQ(v, theirs["storage"][std::to_string(s)].get<std::string>()) << "slot " << s;
        }
        const bool created = k >= 5;
        if (w == kCallerHex) continue;  // raised there as by a transaction
        // Only a creation that left code behind shows the nonce difference. When the init code
        // reverts or the code cannot be paid for, the address has no code and the nonces must be
        // equal.
        if (created && db.Exist(a) && !db.GetCode(a).empty()) {
          EXPECT_EQ(db.GetNonce(a), 0u);
          EXPECT_EQ(theirs["nonce"].get<std::string>(), "1") << "the known nonce difference";
        } else {
          EXPECT_EQ(std::to_string(db.GetNonce(a)), theirs["nonce"].get<std::string>());
        }
      }
    }
  }
  // The loop also ends when the output runs dry, so without this check missing answers would pass
  // unnoticed.
  EXPECT_EQ(i, corpus.size()) << "the oracle answered fewer calls than it was given";
}

}  // namespace
}  // namespace corvex::vm
