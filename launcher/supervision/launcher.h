// Launcher: starts, watches and stops the other four programs of the suite on this
// machine: the relay node Flarn, the chain node Ombrel and the two job workers Kessik and
// Ruskel, plus the outside job agents.
//
// Start, on the caller's thread:
//   1. kill leftovers of an earlier run by name (Kessik, Ombrel, Flarn; Ruskel is left
//      alone) and stop the Lavita script;
//   2. log the FedML agent out (whatever fedml.enabled says) and wait;
//   3. start Flarn;
//   4. unless ombrel.useCustomWallet, hand Flarn's wallet key over into the key folders
//      "<configPath>/key/encrypted/" of Ombrel, Kessik and Ruskel, in turn, whether or not
//      the workers are enabled (key_handoff.h); a failed hand-off is a panic-level line
//      that ends the process with status 2, leaving Flarn running;
//   5. start Ombrel, then Kessik and Ruskel when enabled;
//   6. start the Kessik probe (every kessik.healthCheckSecond seconds; a failed probe
//      kills Kessik by name and starts it again) and the hardware report;
//   7. start the Lavita script when lavita.enabled;
//   8. log the FedML agent in when fedml.enabled, and wait.
// A program is started as "<binaryPath> start --config=<configPath>" (proc::ArchCommand);
// Ombrel, Kessik and Ruskel read the node password as one line of their standard input.
// When the context ends while the hand-off waits for Flarn, Start returns at once, with
// nothing more started.
//
// The hardware report, once started, runs until the launcher goes.
//
// Stop: ends the probe, logs "molvane.Stop().", logs the FedML agent out, stops the
// Lavita script, then kills Kessik, Ruskel, Ombrel and Flarn by name, in that order.
//
// Configuration: the paths and folders are read once, when the launcher is built; the
// switches, flarn.rpcEndpoint and the probe settings where they are used.
//
// Thread contract: Start and then Stop from one thread. The destructor ends the probe,
// kills (by process ID) the children it started that still run, and waits for its
// tasks. The configuration reader must outlive the launcher.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "launcher/agents/agents.h"
#include "launcher/supervision/command/command.h"
#include "launcher/supervision/health_check.h"
#include "launcher/supervision/programs.h"
#include "launcher/supervisor.h"
#include "platform/config/reader.h"
#include "platform/secret/secret_string.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"

namespace corvex::launcher::supervision {

// What the launcher's surroundings decide; the defaults are the program's own.
struct LauncherOptions {
  config::Reader* config = &config::Global();
  // The folder of the outside agents; empty: the launcher's own executable's folder.
  std::string agents_dir{};
  ProcessNames process_names{};
  // Whether the hardware report (launcher/hardware) starts once the programs are up.
  bool hardware_report = true;
  std::chrono::milliseconds handoff_retry{1000};
  std::chrono::milliseconds probe_timeout{kProbeTimeout};
  std::FILE* agents_out = stdout;  // where the agents' lines go
  // Ends the process after a failed hand-off, at once: the programs already started
  // (Flarn) are left running, as no destructor of the launcher runs.
  std::function<void(int status)> end_process = [](int status) {
    std::fflush(nullptr);
    std::_Exit(status);
  };
};

class Launcher final : public launcher::Supervisor {
 public:
  Launcher(std::string password, LauncherOptions options);
  ~Launcher() override;
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  void Start(const sync::Context& ctx) override;
  void Stop() override;

  // The runner of every command the launcher runs (for its owner's own commands).
  command::CommandRunner& runner() { return runner_; }

 private:
  struct Paths {
    std::string binary;
    std::string config;
  };

  const Paths& PathsOf(Program p) const { return paths_[static_cast<int>(p)]; }
  void StartProgram(Program p);
  void StopProgram(Program p);
  void HealthCheck();

  const secret::SecretString password_;  // wiped when the launcher goes
  LauncherOptions options_;
  config::Reader* const cfg_;
  Paths paths_[4];
  agents::AgentPaths agents_;

  sync::Context ctx_;
  sync::CancelFunc cancel_;
  // The hardware report runs until the launcher goes (with the process), not until Stop.
  sync::Context report_ctx_;
  sync::CancelFunc end_report_;
  // Held by a probe's restart and by the kills of Stop, so that no Kessik started by the
  // probe outlives the stop sequence.
  std::mutex restart_mu_;
  command::CommandRunner runner_;
  sync::TaskGroup tasks_;  // last: joined first, while the runner is still there
};

// The launcher with the node password, configured from the process's configuration.
std::unique_ptr<Launcher> NewLauncher(std::string password, LauncherOptions options = {});

// The program's supervisor: the launcher on the given configuration.
launcher::SupervisorFactory SupervisorFactory();

}  // namespace corvex::launcher::supervision
