// A stand-in for Flarn's two wallet methods that the launcher's key hand-off calls,
// "corvex.WalletGetAccount" and "corvex.WalletExportKeyStore", served by the RPC server
// shell on 127.0.0.1 with a free port. The key is a real secp256k1 key; the export is a
// real key file made by the key store, encrypted with the "keystore_password" asked for.
// Test code only.
//
//   FlarnWalletDouble flarn;
//   flarn.SetFailuresBeforeSuccess(3);          // three error answers first
//   ... point flarn.rpcEndpoint at flarn.url() ...
//   EXPECT_EQ(flarn.account_calls(), 3 + 1);
//
// Thread safety: the knobs and counters may be used from any thread while the shell
// serves; the object must outlive every client.
#pragma once

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "chain/crypto/keys/keys.h"
#include "chain/rpc/shell/shell_test_util.h"
#include "chain/wallet/softwallet/keystore/keystore.h"
#include "platform/rpc/server.h"

namespace corvex::launcher::testutil {

class FlarnWalletDouble {
 public:
  FlarnWalletDouble() : key_(crypto::GenerateKeyPair()->first) {
    address_ = key_.PublicKey().Address().Hex();
    std::transform(address_.begin(), address_.end(), address_.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    netrpc::Service svc;
    using rpc::shell::testutil::AnyArgs;
    using rpc::shell::testutil::RawReply;
    svc.Method<AnyArgs, RawReply>(
        "WalletGetAccount", [this](const AnyArgs&, RawReply* r) -> Status {
          account_calls_++;
          if (failures_.load() > 0) {
            failures_--;
            return Fail("the wallet is not ready");
          }
          std::lock_guard<std::mutex> lock(mu_);
          r->v = {{"account",
                   {{"address", reply_address_.value_or(address_)},
                    {"sequence", "0"},
                    {"coins", {{"corvexwei", "0"}, {"zoltwei", "0"}}},
                    {"reserved_funds", nullptr},
                    {"last_updated_block_height", "0"},
                    {"root", "0x0000000000000000000000000000000000000000000000000000000000000000"},
                    {"code", "0x"}}},
                  {"ok", account_ok_.load()}};
          return {};
        });
    svc.Method<AnyArgs, RawReply>(
        "WalletExportKeyStore", [this](const AnyArgs& a, RawReply* r) -> Status {
          export_calls_++;
          const nlohmann::json& p = a.raw;
          std::string password = p.value("password", "");
          std::string keystore_password = p.value("keystore_password", "");
          {
            std::lock_guard<std::mutex> lock(mu_);
            last_keystore_password_ = keystore_password;
            if (password != wallet_password_) return Fail("Incorrect password");
          }
          auto json = keystore::EncryptKey(keystore::NewKey(key_), keystore_password, 1024, 1);
          if (!json) return Fail(json.error());
          r->v = {{"keystore", nlohmann::json::parse(*json)}, {"ok", true}};
          return {};
        });
    (void)server_.Register("corvex", std::move(svc));
    shell_.emplace(&server_);
  }
  FlarnWalletDouble(const FlarnWalletDouble&) = delete;
  FlarnWalletDouble& operator=(const FlarnWalletDouble&) = delete;

  std::string url() const { return shell_->url("/rpc"); }
  // "0x" and 40 lower-case hex digits.
  const std::string& address() const { return address_; }
  std::string hex_key() const {
    auto b = key_.ToBytes();
    static const char* d = "0123456789abcdef";
    std::string out;
    for (uint8_t c : b) {
      out += d[c >> 4];
      out += d[c & 15];
    }
    return out;
  }

  // The next n account calls answer with an error object.
  void SetFailuresBeforeSuccess(int n) { failures_ = n; }
  void SetAccountOk(bool ok) { account_ok_ = ok; }
  // The address the account answer carries in place of the real one.
  void SetReplyAddress(std::optional<std::string> a) {
    std::lock_guard<std::mutex> lock(mu_);
    reply_address_ = std::move(a);
  }
  // A wallet password that the export asks for (empty: none set).
  void SetWalletPassword(std::string p) {
    std::lock_guard<std::mutex> lock(mu_);
    wallet_password_ = std::move(p);
  }

  int account_calls() const { return account_calls_.load(); }
  int export_calls() const { return export_calls_.load(); }
  std::string last_keystore_password() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_keystore_password_;
  }

 private:
  crypto::PrivateKey key_;
  std::string address_;
  std::atomic<int> failures_{0};
  std::atomic<bool> account_ok_{true};
  std::atomic<int> account_calls_{0};
  std::atomic<int> export_calls_{0};
  mutable std::mutex mu_;
  std::optional<std::string> reply_address_;
  std::string wallet_password_;
  std::string last_keystore_password_;
  netrpc::Server server_;
  std::optional<rpc::shell::testutil::LocalShell> shell_;  // last: stops serving first
};

}  // namespace corvex::launcher::testutil
