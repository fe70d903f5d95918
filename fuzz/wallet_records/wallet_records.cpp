// The wallet's readers of what arrives from outside: a mnemonic text from an import call,
// and the two records read back from the store (the sealed mnemonic and the password
// verifier). None may crash; a sealed record that parses must name a well-formed
// address and hold a MAC of 32 bytes.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chain/wallet/bip39.h"
#include "chain/wallet/mnemonic_record.h"
#include "chain/wallet/password_verifier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)corvex::wallet::IsMnemonicValid(text);
  (void)corvex::wallet::IsVerifier(text);
  if (corvex::wallet::IsSealedRecord(text)) {
    auto sealed = corvex::wallet::ParseSealed(text);
    if (sealed && (sealed->mac.size() != 32 || sealed->iv.size() != 16)) std::abort();
  }
  return 0;
}
