/*
 * Loads or creates the node's key through the chain's key code, with the program's own prompt and
 * banner in place of the caller's; the other options pass through.
 */
#include "worker/shell/key.h"

#include "worker/shell/banners.h"

namespace corvex::worker::shell {

Expected<crypto::PrivateKey> LoadKey(const Program& program, const std::string& config_dir,
                                     config::Reader& cfg, node::cmds::KeyOptions options) {
  options.unlock_prompt = program.UnlockPrompt();
  options.welcome_banner = [version = program.version] { return WelcomeBanner(version); };
  return node::cmds::LoadOrCreateKey(config_dir, cfg, options);
}

}  // namespace corvex::worker::shell
