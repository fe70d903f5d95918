// Ruskel, the render worker, on the worker shell: its words, defaults and node part.
//
// The node part (the shell's NodeHooks) holds the Handler with the node key, the render
// worker and the "ruskel" service. It copies url.workerAPIUrl into the service base URL
// when the node is built, before the RPC server or the worker can send a request; it
// runs the worker's Start on a task of its own once the node has started (with the
// node's context, so the poll loop ends with it); and when the node's main loop sees
// the context end it marks the worker stopped. With rpc.enabled off there is no service
// and the worker still runs.
//
// Thread contract: as shell::NodeHooks. The hooks' destructor waits for the
// worker's task, which ends once the context has ended and any job in progress returned.
#pragma once

#include <memory>

#include "shell/program.h"
#include "worker/ruskel/render/worker.h"

namespace corvex::worker::ruskel::node {

// Ruskel's words (RuskelProgram, ruskel_program.h) with its defaults table and this
// node part. `options` reach the render worker (tests shorten its waits).
shell::Program RenderWorkerProgram(render::WorkerOptions options = {});

Expected<std::unique_ptr<shell::NodeHooks>> NewRuskelHooks(const shell::NodeSetup& setup,
                                                           render::WorkerOptions options = {});

}  // namespace corvex::worker::ruskel::node
