// The record "/wallet/mnemonic" in its two forms.
//
// Sealed (written by this wallet): compact JSON, members in this order,
//   {"version":1,"address":"0x<40 lower-case hex>","kdf":"scrypt","n":N,"r":r,"p":p,
//    "salt":"<64 hex>","iv":"<32 hex>","ciphertext":"<hex>","mac":"<64 hex>"}
// DK = scrypt(wallet password, salt, N, r, p, 32);
// ciphertext = AES-128-CTR(DK[0:16], iv, mnemonic bytes);
// mac = Keccak-256(DK[16:32] || ciphertext).
// The address of the key stays readable without the password.
//
// Plain (written by older wallets): the mnemonic text itself. A valid mnemonic is made of
// words, so it never starts with '{', which tells the two apart.
//
// Thread safety: pure functions (SealMnemonic draws on the random source it is given).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/common/address.h"
#include "chain/wallet/password_verifier.h"
#include "platform/error/error.h"
#include "platform/random/random.h"

namespace corvex::wallet {

struct SealedMnemonic {
  common::Address address;
  ScryptCost cost;
  std::vector<uint8_t> salt;
  std::vector<uint8_t> iv;
  std::vector<uint8_t> ciphertext;
  std::vector<uint8_t> mac;
};

bool IsSealedRecord(std::string_view record);
Expected<std::string> SealMnemonic(std::string_view mnemonic, const common::Address& address,
                                   std::string_view password, const ScryptCost& cost,
                                   RandomSource& random);
// The sealed form's members; an error when the record starts as one but breaks the form.
Expected<SealedMnemonic> ParseSealed(std::string_view record);
// The mnemonic, or ErrSealedPassword when the MAC does not match under this password.
Expected<std::string> OpenSealed(const SealedMnemonic& sealed, std::string_view password);

extern const Error
    ErrSealedPassword;  // "wallet: the mnemonic record does not open with this password"

}  // namespace corvex::wallet
