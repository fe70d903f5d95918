/*
 * Runs a table of names through IsSecretName and compares each verdict with the expected one.
 */
#include "platform/config/secret_name.h"

#include <gtest/gtest.h>

namespace corvex::config {
namespace {

// "monkey" is secret because matching goes by substring, not by word; "passwd" is not, as it
// contains none of the searched words.
TEST(SecretName, PasswordMnemonicAndKeyInAnyCaseButNoPublicKey) {
  const struct {
    const char* name;
    bool secret;
  } cases[] = {
      {"wallet.password", true},
      {"PASSWORD", true},
      {"wallet.mnemonic", true},
      {"Mnemonic", true},
      {"privKey", true},
      {"key.path", true},
      {"apikey", true},
      {"KEYSTORE", true},
      {"p2p.port", false},
      {"wallet.address", false},
      {"passwd", false},
      {"ke", false},
      {"", false},
      {"monkey", true},
      {"privateKey", true},
      {"private_key", true},
      {"pubKeyAndPrivKey", true},
      {"pubKey", false},
      {"publicKey", false},
      {"peer.pub_key", false},
      {"BlsPubkey", false},
      {"public_key_uncompressed", false},
      {"pubkeys", false},
  };
  // EXPECT lets the loop continue after a mismatch, and the printed name identifies the row.
  for (const auto& c : cases) EXPECT_EQ(IsSecretName(c.name), c.secret) << c.name;
}

}  // namespace
}  // namespace corvex::config
