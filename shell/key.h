// LoadOrCreateKey: unlocks the node key, or makes it on the first start.
//
// The key store is <key.path, else the configuration folder>/key/encrypted (mode 0700,
// scrypt N 262144, p 1), and it must hold at most one key. With one key, the password is
// read (console::GetPassword, prompt kUnlockPrompt) and the key decrypted; when that
// password does not open it, the password without the spaces around it is tried too (the
// form under which earlier versions stored every key). With none, the
// password comes from the non-interactive channel as one line when standard input is no
// terminal (a launcher or a pipe hands it over), or else is chosen on the terminal and
// typed twice; a new secp256k1 key is stored under it, the countdown is shown, and the
// key is read back from the store.
//
// Failures are errors whose text the start command wraps as "Failed to load or create
// key: ..."; a key store that cannot be opened or listed ends the process with its own
// fatal line, as the start-up failure table has it.
//
// Thread safety: one call at a time (it reads the console).
#pragma once

#include <functional>
#include <string>

#include "chain/crypto/keys/keys.h"
#include "platform/config/reader.h"
#include "platform/error/error.h"

namespace corvex::shell {

inline constexpr const char* kUnlockPrompt =
    "Please enter the password to launch the Corvex Nimbar Node: ";

struct KeyOptions {
  int scrypt_n = 262144;
  int scrypt_p = 1;
  // The countdown's pause between steps; one second in the program.
  std::function<void()> countdown_sleep;
  // The prompt for an existing key, and the banner printed before any prompt (the chain
  // node's WelcomeBanner when unset): the programs that share this key loading differ in
  // these words only.
  std::string unlock_prompt = kUnlockPrompt;
  std::function<std::string()> welcome_banner = {};
};

Expected<crypto::PrivateKey> LoadOrCreateKey(const std::string& config_dir, config::Reader& cfg,
                                             const KeyOptions& options = {});

}  // namespace corvex::shell
