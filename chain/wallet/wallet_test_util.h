// A wallet over a real LevelDB in a temporary folder, with a cheap scrypt cost so that
// the many password checks of a test stay fast, and raw access to its two records.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "chain/store/backend/ldb.h"
#include "chain/wallet/wallet.h"
#include "platform/testkit/testkit.h"

namespace corvex::wallet::testutil {

inline Wallet::Options CheapOptions() {
  Wallet::Options o;
  o.cost.N = 1 << 10;
  o.keystoreScryptN = 1 << 10;
  return o;
}

inline std::unique_ptr<backend::LDBDatabase> OpenStore(const std::string& dir) {
  auto d = backend::LDBDatabase::New(dir + "/main", dir + "/ref", 16, 16);
  EXPECT_TRUE(d) << (d ? "" : d.error().message());
  return d ? std::move(*d) : nullptr;
}

struct WalletRig {
  explicit WalletRig(Wallet::Options options = CheapOptions()) : options(std::move(options)) {
    Open();
  }
  ~WalletRig() { Close(); }
  void Open() {
    db = OpenStore(dir.str());
    wallet = std::make_unique<Wallet>(db.get(), options);
  }
  void Close() {
    wallet.reset();
    if (db) db->Close();
    db.reset();
  }
  void Reopen() {
    Close();
    Open();
  }
  std::optional<std::string> Raw(std::string_view key) {
    auto v = db->Get({reinterpret_cast<const uint8_t*>(key.data()), key.size()});
    if (!v) return std::nullopt;
    return std::string(v->begin(), v->end());
  }
  void PutRaw(std::string_view key, std::string_view value) {
    ASSERT_TRUE(db->Put({reinterpret_cast<const uint8_t*>(key.data()), key.size()},
                        {reinterpret_cast<const uint8_t*>(value.data()), value.size()}));
  }

  Wallet::Options options;
  corvex::testkit::TempDir dir;
  std::unique_ptr<backend::LDBDatabase> db;
  std::unique_ptr<Wallet> wallet;
};

// Published BIP-39 mnemonics (the reference vectors' entropy, English list).
inline constexpr const char* kMnemonic12 =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
inline constexpr const char* kMnemonic24 =
    "legal winner thank year wave sausage worth useful legal winner thank year wave sausage "
    "worth useful legal winner thank year wave sausage worth title";

}  // namespace corvex::wallet::testutil
