#include "shell/cmds.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "chain/log/logger.h"
#include "platform/config/reader.h"
#include "platform/console/console.h"
#include "platform/console/interrupt.h"
#include "platform/sync/task_group.h"
#include "shell/command_line.h"
#include "shell/defaults.h"
#include "shell/memory.h"
#include "shell/node.h"
#include "shell/program_key.h"
#include "shell/query.h"
#include "shell/version_banners.h"

namespace corvex::shell {

namespace {

void Print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// What the start command leaves running when it returns: the registration loop and a
// job in progress do not watch the node's context, and the interrupt task may still be in
// its wait. They end with the process, so none of it is ever destroyed.
struct Running {
  std::unique_ptr<Node> node;
  sync::TaskGroup tasks;
};

int RunStart(const Program& program, const std::string& config_dir, config::Reader& cfg) {
  // A thread the system refuses is logged here, once a while.
  sync::SetThreadRefusalReport([](const std::string& line) { log::Standard().Error(line); });
  // Until the interrupt is subscribed below, Ctrl-C ends the program at once: at the
  // password prompts and during the countdown.
  auto key = LoadKey(program, config_dir, cfg);
  if (!key) log::Standard().Fatalf("Failed to load or create key: {}", key.error().message());

  auto [root_ctx, cancel] = sync::WithCancel(sync::Context::Background());
  auto node = Node::NewNode(Params{*key}, program.hooks, &cfg);
  if (!node) log::Standard().Fatalf("Failed to create node: {}", node.error().message());
  auto* running = new Running{.node = std::move(*node)};
  Node* n = running->node.get();

  // Taking the interrupt ends the subscription: a second one ends the process at once.
  console::SubscribeInterrupt();
  // The end of the wait, given by the first of the interrupt task and the wait task.
  auto [done, give_done] = sync::WithCancel(sync::Context::Background());
  // The program's own threads: without them it does not start.
  auto need = [](Status st) {
    if (!st) log::Standard().Fatalf("Failed to start: {}", st.error().message());
  };
  need(running->tasks.Go(
      [cancel = cancel, done = done, give_done = give_done](std::stop_token stop) {
        if (!console::WaitForInterrupt(stop)) return;
        cancel();
        done.WaitFor(std::chrono::seconds(5));
        give_done();
      }));

  if (auto st = n->Start(root_ctx); !st) log::Standard().Fatal(st.error().message());
  if (cfg.GetBool("gc.enabled")) {
    need(running->tasks.Go([](std::stop_token stop) { MemoryCleanUpLoop(stop); }));
  }
  need(running->tasks.Go([n, give_done = give_done] {
    n->Wait();
    give_done();
  }));

  done.Wait();
  log::Standard().Info("");
  log::Standard().Info("Graceful exit.");
  Print(WorkerExitBanner());
  return 0;
}

void RunQuery(const Outcome& o) {
  if (!o.ok) console::ErrorExit(o.text);
  Print(o.text);
}

}  // namespace

int Main(int argc, char** argv, const Program& program) {
  config::Reader& cfg = config::Global();
  RegisterShellDefaults(program, &cfg);
  // The module line layout on the standard logger, which the program's own lines use.
  (void)log::GetLoggerForModule(program.name);

  std::string config_dir;
  CLI::App root(program.LongText(), program.name);
  root.footer(program.short_text);
  AddConfigOption(root, &config_dir, DefaultConfigDir(program.config_folder));
  auto* start = root.add_subcommand("start", program.start_text);
  int password_fd = -1;
  AddPasswordFdOption(start, &password_fd);
  auto* version =
      root.add_subcommand("version", "Print version of current Corvex Nimbar Node binary.");
  auto* query = root.add_subcommand("query", "Query entities stored in blockchain");
  auto* status = query->add_subcommand("status", "Get nimbar node status");
  IgnorePositionalArguments(status);
  status->footer("Get nimbar node status.\n\nExample: " + program.name + " query status");
  auto* query_version =
      query->add_subcommand("version", "Query the version of the running Nimbar Node process");
  IgnorePositionalArguments(query_version);
  query_version->footer("Example: " + program.name + " query version");

  if (auto ended = ParseCommandLine(root, argc, argv)) return *ended;
  if (!start->parsed() && !version->parsed() && !query->parsed()) {
    Print(root.help());
    return 0;
  }

  cfg.AddConfigPath(config_dir);
  if (auto path = cfg.ReadInConfig()) {
    Print("Using config file: " + *path + "\n");
  } else {
    Print(fmt::format("reading config from {}, err: {}\n", config_dir, path.error().message()));
  }

  if (start->parsed()) {
    if (password_fd >= 0) console::SetPasswordFd(password_fd);
    return RunStart(program, config_dir, cfg);
  }
  if (version->parsed()) {
    Print(VersionText(program.version));
    return 0;
  }
  const std::string endpoint = cfg.GetString("remoteRPCEndpoint");
  if (status->parsed()) {
    RunQuery(RunStatus(endpoint, program.name, program.status_params));
  } else if (query_version->parsed()) {
    RunQuery(RunVersion(endpoint, program.name));
  } else {
    Print(query->help());
  }
  return 0;
}

void EndProgram(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace corvex::shell
