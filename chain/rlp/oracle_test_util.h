// The RLP values an independent decoder (@ethereumjs/rlp, tests/interop/
// rlp_values_oracle.mjs) finds in byte strings, for tests of wire forms built on RLP.
//
// Each result is {"values": [...]} with a byte string as lower-case hex and a list as an
// array, reading value after value until no bytes are left, or {"error": "..."}.
// Callers skip when testkit::HaveInterop() is false.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/testkit/testkit.h"

namespace corvex::rlp::testutil {

inline nlohmann::json OracleValues(const std::vector<std::string>& hexInputs) {
  nlohmann::json req = {{"inputs", hexInputs}};
  auto res = corvex::testkit::RunNode("rlp_values_oracle.mjs", {}, req.dump());
  EXPECT_EQ(res.exit_code, 0) << "rlp_values_oracle.mjs failed: " << res.output.substr(0, 500);
  auto out = nlohmann::json::parse(res.output, nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(out.is_array() && out.size() == hexInputs.size())
      << "rlp_values_oracle.mjs answered: " << res.output.substr(0, 500);
  return out;
}

}  // namespace corvex::rlp::testutil
