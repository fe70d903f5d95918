/*
 * Turns a program's description into its command line and runs the chosen command. Main registers
 * the defaults, parses the arguments, reads the configuration from the folder they name and then
 * starts the node, prints the version or queries a running node over RPC. The start command does
 * not return: an interrupt task and a wait task share one "done" context, and whichever gives it
 * first lets the main thread end the process.
 */
#include "worker/shell/cmds.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "chain/log/logger.h"
#include "chain/node/cmds/memory.h"
#include "chain/node/query/query.h"
#include "platform/config/reader.h"
#include "platform/console/console.h"
#include "platform/sync/task_group.h"
#include "worker/shell/banners.h"
#include "worker/shell/defaults.h"
#include "worker/shell/interrupt.h"
#include "worker/shell/key.h"
#include "worker/shell/node.h"

namespace corvex::worker::shell {

namespace {

// Writes by length, so the text is not taken as a format, and flushes at once so that it shows
// even when standard output is buffered.
void Print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// An empty HOME counts as unset. ErrorExit must not return, since the next line uses the pointer.
std::string DefaultConfigDir(const Program& program) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) console::ErrorExit("$HOME is not defined\n");
  return (std::filesystem::path(home) / program.config_folder).string();
}

// The interrupt is blocked before the key is loaded and before a task starts, because threads take
// over the mask of the thread that creates them.
[[noreturn]] void RunStart(const Program& program, const std::string& config_dir,
                           config::Reader& cfg) {
  // SIGINT goes to the interrupt task alone.
  BlockInterrupt();

  auto key = LoadKey(program, config_dir, cfg);
  if (!key) log::Standard().Fatalf("Failed to load or create key: {}", key.error().message());

  auto [root_ctx, cancel] = sync::WithCancel(sync::Context::Background());
  auto node = Node::NewNode(Params{*key}, program.hooks, &cfg);
  if (!node) log::Standard().Fatalf("Failed to create node: {}", node.error().message());

  // The end of the wait, given by the first of the interrupt task and the wait task.
  auto [done, give_done] = sync::WithCancel(sync::Context::Background());
  sync::TaskGroup tasks;
  tasks.Go([&, cancel = cancel, done = done, give_done = give_done](std::stop_token stop) {
    if (!WaitForInterrupt(stop)) return;
    cancel();
    // The node gets at most five seconds to end. If Wait returns after one second, the wait task
    // gives "done" and this ends early; otherwise the next line gives it anyway, so a stuck server
    // cannot hold up the exit.
    done.WaitFor(std::chrono::seconds(5));
    give_done();
  });

  if (auto st = (*node)->Start(root_ctx); !st) log::Standard().Fatal(st.error().message());
  if (cfg.GetBool("gc.enabled")) {
    tasks.Go([](std::stop_token stop) { node::cmds::MemoryCleanUpLoop(stop); });
  }
  tasks.Go([&] {
    (*node)->Wait();
    give_done();
  });

  done.Wait();
  log::Standard().Info("");
  log::Standard().Info("Graceful exit.");
  Print(ExitBanner());
  // The registration loop and a job in progress do not watch the node's context; they
  // end with the process, as does the interrupt task's wait.
  std::fflush(nullptr);
  // _Exit runs no destructors and flushes no streams. The flush just before is therefore needed,
  // and the task group is not joined here.
  std::_Exit(0);
}

void RunQuery(const node::query::Outcome& o) {
  if (!o.ok) console::ErrorExit(o.text);
  Print(o.text);
}

}  // namespace

int Main(int argc, char** argv, const Program& program) {
  config::Reader& cfg = config::Global();
  RegisterShellDefaults(program, &cfg);
  // The module line layout on the standard logger, which the program's own lines use.
  (void)log::GetLoggerForModule(program.name);

  const std::string default_dir = DefaultConfigDir(program);
  // Keeps the default unless --config overwrites it during the parse, so it must not be used for
  // reading before that.
  std::string config_dir = default_dir;
  CLI::App root(program.LongText(), program.name);
  root.footer(program.short_text);
  root.add_option("--config", config_dir, fmt::format("config path (default is {})", default_dir));
  // The root's options are valid after a sub-command too ("start --config=DIR").
  root.fallthrough();

  auto* start = root.add_subcommand("start", program.start_text);
  // -1 stands for "not given"; 0 is a valid descriptor and is passed on.
  int password_fd = -1;
  start->add_option("--password-fd", password_fd,
                    "read the password as one line from this file descriptor (keeps it off "
                    "command lines)");
  auto* version =
      root.add_subcommand("version", "Print version of current Corvex Nimbar Node binary.");
  auto* query = root.add_subcommand("query", "Query entities stored in blockchain");
  auto* status = query->add_subcommand("status", "Get nimbar node status");
  status->allow_extras();
  status->footer("Get nimbar node status.\n\nExample: " + program.name + " query status");
  auto* query_version =
      query->add_subcommand("version", "Query the version of the running Nimbar Node process");
  query_version->allow_extras();
  query_version->footer("Example: " + program.name + " query version");

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return root.exit(e);
  } catch (const CLI::ParseError& e) {
    // The parser also throws for requests that are no failure, which carry exit code 0; only real
    // errors get the "Error: " line and exit code 1.
    if (e.get_exit_code() == 0) return root.exit(e);
    Print(std::string("Error: ") + e.what() + "\n");
    return 1;
  }
  if (!start->parsed() && !version->parsed() && !query->parsed()) {
    Print(root.help());
    return 0;
  }

  cfg.AddConfigPath(config_dir);
  // A configuration that cannot be read is reported but does not stop the command; the defaults
  // and the environment still supply values.
  if (auto path = cfg.ReadInConfig()) {
    Print("Using config file: " + *path + "\n");
  } else {
    Print(fmt::format("reading config from {}, err: {}\n", config_dir, path.error().message()));
  }

  if (start->parsed()) {
    if (password_fd >= 0) console::SetPasswordFd(password_fd);
    RunStart(program, config_dir, cfg);
  }
  if (version->parsed()) {
    Print(VersionText(program.version));
    return 0;
  }
  const std::string endpoint = cfg.GetString("remoteRPCEndpoint");
  if (status->parsed()) {
    RunQuery(node::query::RunStatus(endpoint, program.name, program.status_params));
  } else if (query_version->parsed()) {
    RunQuery(node::query::RunVersion(endpoint, program.name));
  } else {
    // A bare "query" is not an error: it prints its help and returns 0.
    Print(query->help());
  }
  return 0;
}

}  // namespace corvex::worker::shell
