// Supervisor: what the launcher's node runs, the start and stop of the suite's programs.
//
// The node calls Start once, on the main thread, with the node's context: the whole start
// sequence runs to its end there (the relay node, the key hand-off, the chain node and
// the workers, the agents), and an interrupt cancels that context so that a wait inside
// the sequence can end. After the interrupt the start command calls Stop once: cancel,
// the agents' logout and stop, the kills. No one waits on a supervisor.
//
// The supervisor is built from the node password and the configuration (which outlives
// it); the password is the supervisor's to hand to the programs it starts, on a private
// channel, never on a command line, in the environment or in a log line.
//
// Thread contract: Start and Stop from the main thread, in that order; the tasks a
// supervisor starts are its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/config/reader.h"
#include "platform/sync/context.h"

namespace corvex::launcher {

class Supervisor {
 public:
  virtual ~Supervisor() = default;
  virtual void Start(const sync::Context& ctx) = 0;
  virtual void Stop() = 0;
};

using SupervisorFactory =
    std::function<std::unique_ptr<Supervisor>(const std::string& password, config::Reader* cfg)>;

}  // namespace corvex::launcher
