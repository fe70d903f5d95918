// Test helpers for the suites that run over both builds of the machine: the parameter
// names, and a call of an operation the older StateDB lacks failing the running test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "chain/vm/state_test_util.h"

namespace corvex::vm::testutil {

inline std::string VariantName(const testing::TestParamInfo<MachineVariant>& info) {
  return info.param == MachineVariant::Relay ? "Relay" : "ChainNode";
}

inline const bool kAbsentOperationsFailTheTest = [] {
  onAbsentOperation = [](const char* op) { ADD_FAILURE() << "the older StateDB has no " << op; };
  return true;
}();

}  // namespace corvex::vm::testutil
