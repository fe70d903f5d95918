// Password-encrypted key files (Web3 Secret Storage, version 3) and the key folder that
// keeps one file per account, named by the address without "0x".
//
// File layout (compact JSON, members in this order):
//   {"address":"<40 hex>","crypto":{"cipher":"aes-128-ctr","ciphertext":"<64 hex>",
//    "cipherparams":{"iv":"<32 hex>"},"kdf":"scrypt","kdfparams":{"dklen":32,"n":N,
//    "p":P,"r":8,"salt":"<64 hex>"},"mac":"<64 hex>"},"id":"<uuid or empty>","version":3}
// DK = scrypt(password, salt, N, r, p, 32); ciphertext = AES-128-CTR(DK[0:16], iv, key);
// mac = Keccak-256(DK[16:32] || ciphertext). The reader also takes pbkdf2 (hmac-sha256)
// files, takes the parameters from the file, and matches member names in any case.
//
// Writes go to a temporary file in the same folder that is written, synced and closed
// before it is renamed over the final name, and the folder is synced after: a crash
// leaves either the old or the new file whole, never a torn one.
//
// Thread safety: nothing is locked; operations on different addresses are independent,
// and concurrent stores of one address leave one complete file (the last rename wins).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/common/address.h"
#include "chain/crypto/keys/keys.h"
#include "platform/error/error.h"

namespace corvex::keystore {

extern const Error ErrDecrypt;  // "could not decrypt key with given password"

struct Key {
  std::optional<std::array<uint8_t, 16>> Id;  // the file's UUID; none when unknown
  common::Address Address;
  crypto::PrivateKey PrivateKey;

  Expected<crypto::Signature> Sign(std::span<const uint8_t> msg) const {
    return PrivateKey.Sign(msg);
  }
};

// A Key for the private key, with a fresh random UUID (none when the source fails).
Key NewKey(const crypto::PrivateKey& key);
// The key-file JSON of the key under the password, with scrypt cost N and parallelism p.
Expected<std::string> EncryptKey(const Key& key, std::string_view password, int scryptN,
                                 int scryptP);
// The key inside a key file.
Expected<Key> DecryptKey(std::string_view json, std::string_view password);

// The UUID text form (8-4-4-4-12 lower-case hex).
std::string UuidString(const std::array<uint8_t, 16>& id);

class KeystoreEncrypted {
 public:
  // The folder root + "/encrypted", created with mode 0700 and checked to have it.
  static Expected<KeystoreEncrypted> New(const std::string& root, int scryptN, int scryptP);

  const std::string& KeysDirPath() const { return keysDirPath_; }
  // One address per entry of the folder, in name order (ListKeyFolder).
  Expected<std::vector<common::Address>> ListKeyAddresses() const;
  Expected<Key> GetKey(const common::Address& addr, std::string_view password) const;
  Status StoreKey(const Key& key, std::string_view password) const;

 private:
  std::string keysDirPath_;
  int scryptN_ = 0;
  int scryptP_ = 0;
};

inline Expected<KeystoreEncrypted> NewKeystoreEncrypted(const std::string& root, int scryptN,
                                                        int scryptP) {
  return KeystoreEncrypted::New(root, scryptN, scryptP);
}

// Writes data to path through a synced temporary file and a rename (mode 0600). The
// temporary file is "." + the name + ".tmp" + digits, in the same folder; an interrupted
// write leaves it behind.
Status WriteKeyFile(const std::string& path, std::string_view data);

// Whether `name` is that of a temporary file of WriteKeyFile.
bool IsKeyWriteTemporary(std::string_view name);

// One address per entry of a key folder, by HexToAddress of its name (which takes any
// text), in name order: hidden names, sub-folders and names that are no address count,
// but not the temporary file of an interrupted key write, which holds no key. A missing
// or unreadable folder gives none.
std::vector<common::Address> ListKeyFolder(const std::string& folder);

}  // namespace corvex::keystore
