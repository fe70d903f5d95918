// Kessik, the transcode worker: the worker shell with the transcode worker's part.
#include "cmd/kessik/standin_hooks.h"
#include "worker/shell/cmds.h"
#include "worker/shell/kessik_program.h"

int main(int argc, char** argv) {
  using namespace corvex;
  auto program =
      worker::shell::KessikProgram([](const worker::shell::NodeSetup& setup)
                                       -> Expected<std::unique_ptr<worker::shell::NodeHooks>> {
        return cmd::kessik::NewStandInHooks(setup);
      });
  return worker::shell::Main(argc, argv, program);
}
