// Kessik, the transcode worker: the worker shell with the transcode worker's part.
#include "worker/kessik/node/hooks.h"
#include "worker/shell/cmds.h"
#include "worker/shell/kessik_program.h"

int main(int argc, char** argv) {
  using namespace corvex;
  auto program = worker::shell::KessikProgram(worker::kessik::node::KessikHooksFactory());
  worker::shell::EndProgram(worker::shell::Main(argc, argv, program));
}
