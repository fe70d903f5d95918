// Key loading of a worker program: LoadOrCreateKey
// (key.h) with the program's own welcome banner and unlock prompt
// ("Please enter the password to launch the Corvex Nimbar Encoder: ").
//
// The key store is <key.path, else the configuration folder>/key/encrypted and holds at
// most one key; the first start makes the key under a password typed twice on a terminal
// (or one line handed over on standard input or the password descriptor), counts down
// and reads the key back.
//
// Thread safety: one call at a time (it reads the console).
#pragma once

#include <string>

#include "chain/crypto/keys/keys.h"
#include "platform/config/reader.h"
#include "platform/error/error.h"
#include "shell/key.h"
#include "shell/program.h"

namespace corvex::shell {

// `options` keeps its scrypt cost and countdown pause; the banner and prompt are set here.
Expected<crypto::PrivateKey> LoadKey(const Program& program, const std::string& config_dir,
                                     config::Reader& cfg, KeyOptions options = {});

}  // namespace corvex::shell
