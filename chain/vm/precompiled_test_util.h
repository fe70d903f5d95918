// Test helpers of chain/vm's precompiles: one outside call into a precompile address at a
// chosen block height, through the machine's own call path.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chain/crypto/secp256k1/secp256k1.h"
#include "chain/vm/evm.h"
#include "chain/vm/params/protocol.h"
#include "chain/vm/state_test_util.h"

namespace corvex::vm::testutil {

// v as a 32-byte big-endian word.
inline std::vector<uint8_t> Word32(const mpz_class& v) {
  std::vector<uint8_t> w(32, 0);
  crypto::secp256k1::ReadBits(v, w);
  return w;
}

inline common::Address PrecompileAddress(uint8_t number) {
  common::Address a;
  a[19] = number;
  return a;
}

struct PrecompileCall {
  std::vector<uint8_t> out;
  uint64_t gasUsed = 0;
  std::string err;  // empty on success
};

// Calls the precompile `number` from kCaller with no value, as a transaction would.
inline PrecompileCall CallPrecompile(StateDB& db, uint8_t number, std::span<const uint8_t> input,
                                     uint64_t gas,
                                     MachineVariant variant = MachineVariant::ChainNode) {
  EVM evm(&params::TestChainConfig(), &db, {}, VariantConfig(variant));
  AccountRef caller(common::HexToAddress("0x1000"));
  auto r = evm.Call(caller, PrecompileAddress(number), input, gas, mpz_class(0), mpz_class(0));
  return {r.ret, gas - r.leftOverGas, r.err ? r.err.message() : ""};
}

// The relay node's machine reads no height: height then only fills a state that would
// fail the test if it were asked for it.
inline PrecompileCall CallPrecompileAt(uint64_t height, uint8_t number,
                                       std::span<const uint8_t> input, uint64_t gas,
                                       MachineVariant variant = MachineVariant::ChainNode) {
  MemoryStateDB db;
  db.height = height;
  db.UseVariant(variant);
  return CallPrecompile(db, number, input, gas, variant);
}

}  // namespace corvex::vm::testutil
