/*
 * Puts the program's own banner and prompt into the caller's options, then calls LoadOrCreateKey;
 * the banner lambda holds a copy of the version.
 */
#include "shell/program_key.h"

#include "shell/version_banners.h"

namespace corvex::shell {

Expected<crypto::PrivateKey> LoadKey(const Program& program, const std::string& config_dir,
                                     config::Reader& cfg, KeyOptions options) {
  options.unlock_prompt = program.UnlockPrompt();
  options.welcome_banner = [version = program.version] { return VersionBanner(version); };
  return LoadOrCreateKey(config_dir, cfg, options);
}

}  // namespace corvex::shell
