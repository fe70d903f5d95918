/*
 * Builds the start-up constants as function-local statics, so each value is made on the first call
 * and the same object is returned by reference afterwards. This also settles the order between
 * them: TestRules calls TestChainConfig and VersionWithMeta calls Version, which makes the value
 * they need first. Nothing here can be changed through the references handed out, so a test that
 * wants a variant has to copy.
 */
#include "chain/vm/params/protocol.h"

#include <fmt/format.h>

#include "chain/common/hex.h"

namespace corvex::vm::params {

const common::Hash& MainnetGenesisHash() {
  static const common::Hash h =
      common::HexToHash("0xd4e56740f876aef8c010b86a40d5f56745a118d0906a34e69aec8c0db1cb8fa3");
  return h;
}

const common::Hash& TestnetGenesisHash() {
  static const common::Hash h =
      common::HexToHash("0x41941023680923e0fe4d74a34bdac8141f2540e3ae90623718e47d66d1ca4a2d");
  return h;
}

const common::Hash& RinkebyGenesisHash() {
  static const common::Hash h =
      common::HexToHash("0x6341fd3daf94b748c72ced5a5b26028f2474f5f00d824504e4fa37a75767e177");
  return h;
}

const ChainConfig& TestChainConfig() {
  // The lambda lets the fields be assigned one by one while the finished static is const.
  static const ChainConfig c = [] {
    ChainConfig cfg;
    cfg.ChainID = mpz_class(1);
    cfg.HomesteadBlock = mpz_class(0);
    cfg.EIP150Block = mpz_class(0);
    cfg.EIP155Block = mpz_class(0);
    cfg.EIP158Block = mpz_class(0);
    cfg.ByzantiumBlock = mpz_class(0);
    cfg.Ethash.emplace();
    return cfg;
  }();
  return c;
}

const params::Rules& TestRules() {
  // Taken at block 0, where all the forks set above have already begun.
  static const params::Rules r = TestChainConfig().Rules(mpz_class(0));
  return r;
}

const std::vector<uint8_t>& DAOForkBlockExtra() {
  static const std::vector<uint8_t> b = common::FromHex("0x64616f2d686172642d666f726b");
  return b;
}

const common::Address& DAORefundContract() {
  static const common::Address a =
      common::HexToAddress("0xbf4ed7b27f1d666546e30d74d50d173d20bca754");
  return a;
}

const std::string& Version() {
  static const std::string v = fmt::format("{}.{}.{}", VersionMajor, VersionMinor, VersionPatch);
  return v;
}

const std::string& VersionWithMeta() {
  static const std::string v = Version() + "-unstable";
  return v;
}

}  // namespace corvex::vm::params
