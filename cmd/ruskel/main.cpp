// Ruskel, the render worker: the worker shell with the render worker's part, inside the
// crash reporter.
//
// The crash collector is the setting sentry.dsn, read before the command line runs, so
// from its default or the environment (SENTRY_DSN); an empty value sends nothing.
#include <chrono>
#include <string>

#include "chain/log/logger.h"
#include "platform/config/reader.h"
#include "platform/proc/allocator.h"
#include "platform/sentry/client.h"
#include "shell/cmds.h"
#include "worker/ruskel/common/defaults.h"
#include "worker/ruskel/common/exec.h"
#include "worker/ruskel/node/program.h"

int main(int argc, char** argv) {
  using namespace corvex;
  proc::ReturnLargeBlocks();
  log::EndProcessOnUncaughtPanic();
  worker::ruskel::common::SetExecutablePath(argc > 0 && argv[0] ? argv[0] : "");
  worker::ruskel::common::RegisterDefaults(&config::Global());

  sentry::Options options;
  options.dsn = config::Global().GetString("sentry.dsn");
  options.traces_sample_rate = 0.05;
  if (auto st = sentry::Init(options); !st)
    log::Standard().Fatalf("sentry.Init: {}", st.error().message());

  int rc = shell::Main(argc, argv, worker::ruskel::node::RenderWorkerProgram());
  // The reports still queued (an installer failure just before an interrupt), at most 2
  // seconds; a fatal line or an explicit exit ends the process without this.
  sentry::Flush(std::chrono::seconds(2));
  shell::EndProgram(rc);
}
