// Keccak-256 and EIP-55 against an independent implementation (ethers, in Node.js) on
// random inputs of every length around the rate and on random addresses.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "chain/common/address.h"
#include "chain/common/hex.h"
#include "chain/crypto/keys/keccak.h"
#include "platform/testkit/testkit.h"

namespace corvex::crypto {
namespace {

TEST(KeccakOracle, RandomInputsAndAddressesAgreeWithEthers) {
  if (!testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  std::mt19937 rng(2024);
  std::vector<std::vector<uint8_t>> inputs;
  for (size_t n = 0; n <= 420; ++n) {  // three blocks and a bit, every length
    std::vector<uint8_t> b(n);
    for (auto& v : b) v = static_cast<uint8_t>(rng());
    inputs.push_back(std::move(b));
  }
  std::vector<common::Address> addresses(200);
  for (auto& a : addresses) {
    for (auto& v : a) v = static_cast<uint8_t>(rng());
  }
  nlohmann::json req = {{"keccak", nlohmann::json::array()}, {"address", nlohmann::json::array()}};
  for (const auto& b : inputs) req["keccak"].push_back(common::Bytes2Hex(b));
  for (const auto& a : addresses) req["address"].push_back(common::Bytes2Hex(a));

  auto r = testkit::RunNode("keccak_oracle.mjs", {}, req.dump());
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto resp = nlohmann::json::parse(r.output);
  ASSERT_EQ(resp["keccak"].size(), inputs.size());
  ASSERT_EQ(resp["address"].size(), addresses.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(Keccak256(inputs[i]).Hex(), resp["keccak"][i].get<std::string>()) << "length " << i;
  }
  for (size_t i = 0; i < addresses.size(); ++i) {
    EXPECT_EQ(addresses[i].Hex(), resp["address"][i].get<std::string>());
  }
}

}  // namespace
}  // namespace corvex::crypto
