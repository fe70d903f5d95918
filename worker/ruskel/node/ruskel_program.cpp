/*
 * Fills in the shell program's fields with Ruskel's names, port and status parameters, and passes
 * the caller's hooks and defaults through.
 */
#include "worker/ruskel/node/ruskel_program.h"

#include <string>

#include "worker/ruskel/common/defaults.h"

namespace corvex::worker::ruskel::node {

shell::Program RuskelProgram(shell::NodeHooksFactory hooks,
                             std::function<void(config::Reader*)> register_defaults) {
  shell::Program p;
  p.name = "ruskel";
  p.display_name = "Corvex Nimbar Renderer";
  p.short_text = "Corvex Nimbar Renderer";
  p.start_text = "Start Corvex Nimbar Renderer.";
  p.config_folder = ".ruskel";
  p.rpc_port = std::string(common::kRpcPort);
  // With false, a status query leaves it to GetStatus to fetch only when the state is stale.
  p.status_params = {{"force_fetch", false}};
  p.register_defaults = std::move(register_defaults);
  p.hooks = std::move(hooks);
  return p;
}

}  // namespace corvex::worker::ruskel::node
