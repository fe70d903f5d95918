// The transcode worker's part of the node until its video API client, registration loop
// and job service take its place: the "kessik" service answers GetVersion, and the job
// loop only waits for the node's context to end.
//
// Thread contract: as worker::shell::NodeHooks.
#pragma once

#include <memory>

#include "worker/shell/node_hooks.h"

namespace corvex::cmd::kessik {

std::unique_ptr<worker::shell::NodeHooks> NewStandInHooks(const worker::shell::NodeSetup& setup);

}  // namespace corvex::cmd::kessik
