// Wallet: the node's secp256k1 account, whose key derives from a BIP-39 mnemonic kept in
// the node's main store, and the wallet password that guards the operations which
// reveal, use or replace the key.
//
// Records of the main store (raw bytes, beside the chain store's keys):
//   "/wallet/mnemonic"  the mnemonic sealed under a key derived from the wallet password,
//                       with the address in the clear (mnemonic_record.h); an older
//                       wallet's record holds the mnemonic as plain text
//   "/wallet/password"  the password verifier (password_verifier.h), or an older
//                       wallet's plain-text password; absent stands for the empty password
//
// The key is never stored: each operation that needs it opens the mnemonic record with
// the password and derives the key again (key_derivation.h). The address stays readable
// without the password. A plain record of an older wallet is sealed the first time the
// password is proven (CheckPassword or any operation that takes the password), and at
// once by GetAddress while the password is empty or stored as plain text; a plain
// password record is replaced by a verifier at the same moment. Password changes
// re-seal the mnemonic and write the new verifier in one atomic batch, so a crash leaves
// the wallet opening with the old password or with the new one, never with neither.
//
// GetAddress and GetAddressStr create the mnemonic when the store has none (12 words
// from 128 bits of system randomness), so a fresh node gets its account on first use.
// Read failures other than an absent record, a failed write of a new mnemonic, a
// failure of the random source, of key derivation or of signing are fatal: the fatal
// handler of the options is called (by default a fatal line on the "wallet" logger,
// which ends the process). Neither the mnemonic, the key nor a password ever reaches a
// log line.
//
// Thread safety: every method may be called from any thread. Operations that read,
// change and write the records hold one lock, so two first uses create one mnemonic and
// a password change never loses a concurrent import. The store must outlive the wallet.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "chain/common/address.h"
#include "chain/crypto/keys/keys.h"
#include "chain/store/database/database.h"
#include "chain/wallet/password_verifier.h"
#include "platform/error/error.h"
#include "platform/random/random.h"

namespace corvex::wallet {

inline constexpr std::string_view kMnemonicKey = "/wallet/mnemonic";
inline constexpr std::string_view kPasswordKey = "/wallet/password";

extern const Error ErrInvalidMnemonic;       // "Invalid mnemonic"
extern const Error ErrOldPasswordIncorrect;  // "Old password is incorrect"
extern const Error ErrPasswordMismatch;      // "Password doesn't match"

class Wallet {
 public:
  struct Options {
    // Cost of the password verifier and of the mnemonic record's key.
    ScryptCost cost;
    // scrypt cost of the key files that KeystoreJson makes.
    uint64_t keystoreScryptN = 262144;
    int keystoreScryptP = 1;
    RandomSource* random = &SystemRandom();
    // Called with the error text of a fatal failure; must not return. Empty: a fatal line
    // on the "wallet" logger.
    std::function<void(const std::string&)> fatal;
  };

  // *db must outlive the wallet.
  explicit Wallet(database::Database* db) : Wallet(db, Options{}) {}
  Wallet(database::Database* db, Options options);
  Wallet(const Wallet&) = delete;
  Wallet& operator=(const Wallet&) = delete;

  common::Address GetAddress();
  // "0x" and 40 lower-case hex digits.
  std::string GetAddressStr();
  // Whether the mnemonic record can be read.
  bool HasMnemonic();
  // The stored mnemonic text (created first when there is none), or ErrPasswordMismatch.
  Expected<std::string> GetMnemonic(std::string_view password);
  // ErrInvalidMnemonic unless the text passes the BIP-39 decoder; then
  // ErrPasswordMismatch; else the text, unchanged, becomes the wallet's mnemonic. A store
  // write error is returned.
  Status SetMnemonic(std::string_view password, std::string_view mnemonic);
  bool CheckPassword(std::string_view password);
  // ErrOldPasswordIncorrect, a store write error, or success.
  Status SetPassword(std::string_view oldPassword, std::string_view newPassword);
  // The 65-byte recoverable signature over the Keccak-256 of msg with the wallet key.
  Expected<crypto::Signature> Sign(std::string_view password, std::span<const uint8_t> msg);
  // The wallet key as a Web3 Secret Storage v3 key file under keystorePassword (a fresh
  // UUID; scrypt N 262144, p 1 by default). The wallet password only opens the mnemonic.
  Expected<std::string> KeystoreJson(std::string_view walletPassword,
                                     std::string_view keystorePassword);

 private:
  struct Record {
    bool present = false;
    std::string value;
  };

  Record Read(std::string_view key);
  [[noreturn]] void Die(const std::string& message);
  bool PasswordMatches(std::string_view password, const Record& pw) const;
  // The mnemonic under a proven password, created when absent, sealing an older plain
  // record. The lock is held.
  Expected<std::string> UnlockLocked(std::string_view password);
  // A new mnemonic and its address. The lock is held.
  std::string NewMnemonic(common::Address* address);
  // Writes the mnemonic sealed under password and, unless it already is one, the
  // verifier of password, in one batch.
  Status WriteSealed(std::string_view mnemonic, const common::Address& address,
                     std::string_view password, const Record& pw, bool newVerifier);
  // The wallet key under a proven password.
  Expected<crypto::PrivateKey> UnlockKey(std::string_view password);
  common::Address AddressOf(std::string_view mnemonic);
  common::Address LoadAddressLocked();

  database::Database* const db_;
  const Options options_;
  std::mutex mu_;
};

}  // namespace corvex::wallet
