// Feeds arbitrary input to every precompile through the machine's call path, as a
// contract would: byte 0 picks the precompile, byte 1 the height (below the cheaper curve
// prices, or from the staking precompiles on), the rest is the input. The call has a
// bounded gas, as every real call does, so inputs whose price exceeds it are refused
// before they run; the lengths inside a modular-exponentiation input can never make it
// allocate more than it paid for.
//
// The state is a staking one: balances in memory, staking pools in a store view. Every
// input starts from the same pools, which know one node as a Sentrix candidate and as an
// Ostrel node, each with a stake of the caller's (written once to a LevelDB store the
// process keeps, and opened afresh for each input). So the staking precompiles run the
// pools' code: a summary naming the known node (the corpus has it) takes the top-up and
// amount rules of the pools, its withdrawals the pools' withdrawal rules, and any other
// summary the BLS and holder-signature checks.
//
// Whatever the input, the call must end, charge at most its gas (all of it on failure),
// and give results of the sizes the precompile promises.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "chain/crypto/bls/bls.h"
#include "chain/crypto/keys/keys.h"
#include "chain/ledger/state/store_view.h"
#include "chain/store/backend/ldb.h"
#include "chain/store/treestore/treestore.h"
#include "chain/vm/precompiled_eth.h"
#include "chain/vm/precompiled_test_util.h"
#include "chain/vm/staking.h"
#include "platform/testkit/testkit.h"

namespace vm = corvex::vm;
namespace common = corvex::common;

namespace {

const common::Address kCaller = common::HexToAddress("0x1000");

// Balances in memory, staking pools in the store view.
class StakingFuzzState final : public vm::testutil::MemoryStateDB, public vm::StakingState {
 public:
  explicit StakingFuzzState(std::unique_ptr<corvex::ledger::state::StoreView> view)
      : view_(std::move(view)) {}
  corvex::ledger::state::StoreView& StakingStoreView() override { return *view_; }

 private:
  std::unique_ptr<corvex::ledger::state::StoreView> view_;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

// The pools every input starts from, on a store that lives as long as the process.
class Pools {
 public:
  Pools() {
    auto ldb = corvex::backend::LDBDatabase::New(dir_.str() + "/main", dir_.str() + "/ref", 16, 16);
    Check(ldb.has_value());
    ldb_ = std::move(*ldb);
    // The known node: fixed keys, so that the corpus can carry its summary.
    std::vector<uint8_t> secret(32, 0x11);
    auto key = corvex::crypto::PrivateKeyFromBytes(secret);
    auto bls = corvex::crypto::bls::GenKey([](std::span<uint8_t> out) -> corvex::Expected<size_t> {
      for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0x40 + i);
      return out.size();
    });
    Check(key.has_value() && bls.has_value());
    std::vector<uint8_t> summary = key->PublicKey().Address().Bytes();
    const auto pub = bls->PublicKey().ToBytes();
    const auto pop = bls->PopProve().ToBytes();
    summary.insert(summary.end(), pub.begin(), pub.end());
    summary.insert(summary.end(), pop.begin(), pop.end());
    auto sig = key->Sign(pop);
    Check(sig.has_value());
    const auto sigBytes = sig->ToBytes();
    summary.insert(summary.end(), sigBytes.begin(), sigBytes.end());

    StakingFuzzState state(View(vm::HeightStakingPrecompiles, {}));
    const mpz_class coins("100000000000000000000000");  // 100,000 of either token
    state.accounts[kCaller].corvex = coins;
    state.accounts[kCaller].balance = coins;
    Check(vm::StakeToSentrix(state, kCaller, summary, coins / 10));
    Check(vm::StakeToOstrel(state, kCaller, summary, coins / 10));
    auto& store = state.StakingStoreView().Store();
    auto root = store.Trie().Commit(nullptr);
    Check(root.has_value() && store.NodeDatabase()->Commit(*root, false).has_value());
    root_ = *root;
  }

  // A fresh view of the pools at height; nothing done to it reaches the store.
  std::unique_ptr<corvex::ledger::state::StoreView> View(uint64_t height) const {
    return View(height, root_);
  }

 private:
  std::unique_ptr<corvex::ledger::state::StoreView> View(uint64_t height,
                                                         const common::Hash& root) const {
    auto ts = corvex::treestore::TreeStore::New(root, ldb_.get());
    Check(ts.has_value());
    return std::make_unique<corvex::ledger::state::StoreView>(height, std::move(*ts));
  }

  corvex::testkit::TempDir dir_;
  std::unique_ptr<corvex::backend::LDBDatabase> ldb_;
  common::Hash root_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const uint8_t kNumbers[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                     0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf};
  const uint8_t number = kNumbers[data[0] % std::size(kNumbers)];
  const uint64_t height =
      data[1] % 2 == 0 ? vm::HeightCheaperBn256 - 1 : vm::HeightStakingPrecompiles;
  const std::span<const uint8_t> input(data + 2, size - 2);
  constexpr uint64_t kGas = 10'000'000;

  static const Pools pools;
  StakingFuzzState db(pools.View(height));
  db.height = height;
  db.accounts[kCaller].corvex = mpz_class("1000000000000000000000000");
  db.accounts[kCaller].balance = mpz_class("1000000000000000000000000");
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
