// StoreCheapKey: a new node key stored under <config>/key with a cheap scrypt cost (N 16,
// P 1), so that whole-program tests do not wait on key creation while the program reads it
// as it reads any key file. Gives the key's EIP-55 address with "0x". Test code only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "chain/wallet/softwallet/keystore/keystore.h"

namespace corvex::keystore::testutil {

inline std::string StoreCheapKey(const std::filesystem::path& config, const std::string& password) {
  auto store = NewKeystoreEncrypted((config / "key").string(), 16, 1);
  EXPECT_TRUE(store) << "the key store could not be made";
  if (!store) return "";
  auto pair = crypto::GenerateKeyPair();
  EXPECT_TRUE(pair) << "no key pair";
  if (!pair) return "";
  auto key = NewKey(pair->first);
  EXPECT_TRUE(store->StoreKey(key, password)) << "the key could not be stored";
  return key.Address.Hex();
}

}  // namespace corvex::keystore::testutil
