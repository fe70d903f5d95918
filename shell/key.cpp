/*
 * Gets the node's private key from an encrypted key store: it counts the stored keys, then either
 * unlocks the single one or creates the first. Both paths read the password through ReadPassword
 * and return a key decrypted from the store. Nothing is printed and no password is asked for until
 * the store has been opened, listed and found to hold at most one key.
 */
#include "shell/key.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "chain/log/logger.h"
#include "chain/wallet/softwallet/keystore/keystore.h"
#include "platform/console/console.h"
#include "shell/banners.h"

namespace corvex::shell {

namespace {

void PrintLine(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  // Flushed at once so that the text is on the screen before a prompt blocks or the countdown
  // pauses.
  std::fflush(stdout);
}

Expected<std::string> ReadPassword(const char* prompt) {
  auto pw = console::GetPassword(prompt);
  if (!pw) return Fail(fmt::format("Failed to get password: {}", pw.error().message()));
  return pw;
}

}  // namespace

Expected<crypto::PrivateKey> LoadOrCreateKey(const std::string& config_dir, config::Reader& cfg,
                                             const KeyOptions& options) {
  std::string root = cfg.GetString("key.path");
  if (root.empty()) root = config_dir;
  auto store = keystore::NewKeystoreEncrypted((std::filesystem::path(root) / "key").string(),
                                              options.scrypt_n, options.scrypt_p);
  if (!store) log::Standard().Fatalf("Failed to create key store: {}", store.error().message());
  auto addresses = store->ListKeyAddresses();
  if (!addresses) {
    log::Standard().Fatalf("Failed to get key address: {}", addresses.error().message());
  }
  // Checked before the banner and the prompt, because one password could not tell which of several
  // keys is meant.
  if (addresses->size() > 1) {
    return Fail(fmt::format("Multiple encrypted keys detected under {}. Please keep only one key.",
                            store->KeysDirPath()));
  }
  PrintLine(options.welcome_banner ? options.welcome_banner() : WelcomeBanner());

  if (addresses->size() == 1) {
    auto pw = ReadPassword(options.unlock_prompt.c_str());
    if (!pw) return Fail(pw.error());
    auto key = store->GetKey(addresses->front(), *pw);
    // Only a failed decryption leads to the second try; a different failure of GetKey is returned
    // as it is.
    if (!key && key.error().Is(keystore::ErrDecrypt)) {
      // Earlier versions stored the key under the password without the spaces around it;
      // such a key still opens with the password as it was typed.
      std::string trimmed = console::TrimSpace(*pw);
      // Without surrounding spaces the second try would repeat the first, at the cost of another
      // scrypt run. For example "  pad pw" is tried again as "pad pw", while "pad pw" is not.
      if (trimmed != *pw) {
        if (auto old = store->GetKey(addresses->front(), trimmed)) return old->PrivateKey;
      }
    }
    // When the second try fails too, the error of the first one is reported.
    if (!key) return Fail(key.error());
    return key->PrivateKey;
  }

  std::string password;
  // A launcher or a pipe gives the password once: there is no retyping and no welcome text, and
  // the line is used with its spaces kept.
  if (!console::PasswordIsInteractive()) {
    auto pw = ReadPassword("");
    if (!pw) return Fail(pw.error());
    password = *pw;
  } else {
    PrintLine(
        "\nYou are launching the Corvex Nimbar Node for the first time. Welcome and please "
        "follow the instructions to setup the node.\n\n");
    auto first = ReadPassword("Please choose your password for the Corvex Nimbar Node: ");
    if (!first) return Fail(first.error());
    auto again = ReadPassword("Please enter your password again: ");
    if (!again) return Fail(again.error());
    // The comparison is exact, so a difference in spaces alone is a mismatch too. Nothing has been
    // stored yet, and the next start begins afresh.
    if (*first != *again) return Fail("Passwords do not match");
    password = *first;
    std::string dashes(107, '-');
    PrintLine("\n" + dashes +
          "\nIMPORTANT: Please store your password securely. You will need it each time you "
          "launch the Corvex Nimbarn Node.\n" +
          dashes + "\n\n");
  }

  auto pair = crypto::GenerateKeyPair();
  if (!pair) return Fail(pair.error());
  keystore::Key key = keystore::NewKey(pair->first);
  // Stored before the countdown, so a failed write is reported without one.
  if (auto st = store->StoreKey(key, password); !st) return Fail(st.error());

  Countdown(options.countdown_sleep ? options.countdown_sleep
                                    : [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
  // Reading the key back shows that the stored file opens with this password before the node runs
  // on the key.
  auto loaded = store->GetKey(key.Address, password);
  if (!loaded) return Fail(loaded.error());
  return loaded->PrivateKey;
}

}  // namespace corvex::shell
