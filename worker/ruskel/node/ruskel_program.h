// The render worker's words on the shell. Its configuration table is its own and comes
// in as `register_defaults`.
//
// Thread safety: returns a fresh value.
#pragma once

#include <functional>

#include "platform/config/reader.h"
#include "shell/program.h"

namespace corvex::worker::ruskel::node {

// "ruskel", "Corvex Nimbar Renderer", ".ruskel", port "17936", and "ruskel.GetStatus"
// with {"force_fetch": false} for `query status`.
shell::Program RuskelProgram(shell::NodeHooksFactory hooks = {},
                             std::function<void(config::Reader*)> register_defaults = {});

}  // namespace corvex::worker::ruskel::node
