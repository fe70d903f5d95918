#include "worker/shell/cmds.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "chain/log/logger.h"
#include "chain/node/cmds/memory.h"
#include "chain/node/query/query.h"
#include "platform/config/reader.h"
#include "platform/console/console.h"
#include "platform/sync/task_group.h"
#include "worker/shell/banners.h"
#include "worker/shell/defaults.h"
#include "worker/shell/key.h"
#include "worker/shell/node.h"

namespace corvex::worker::shell {

namespace {

void Print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// The end of the start command's wait: given once, by the first of the interrupt task
// and the wait task; later gives change nothing.
class DoneSignal {
 public:
  void Give() {
    std::lock_guard<std::mutex> lock(mu_);
    given_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return given_; });
  }
  bool WaitFor(std::chrono::seconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, d, [&] { return given_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool given_ = false;
};

std::string DefaultConfigDir(const Program& program) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) console::ErrorExit("$HOME is not defined\n");
  return (std::filesystem::path(home) / program.config_folder).string();
}

[[noreturn]] void RunStart(const Program& program, const std::string& config_dir,
                           config::Reader& cfg) {
  // SIGINT goes to the interrupt task alone: block it before any thread starts, so that
  // every thread inherits the mask.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);

  auto key = LoadKey(program, config_dir, cfg);
  if (!key) log::Standard().Fatalf("Failed to load or create key: {}", key.error().message());

  auto [root_ctx, cancel] = sync::WithCancel(sync::Context::Background());
  auto node = Node::NewNode(Params{*key}, program.hooks, &cfg);
  if (!node) log::Standard().Fatalf("Failed to create node: {}", node.error().message());

  DoneSignal done;
  sync::TaskGroup tasks;
  tasks.Go([&, cancel = cancel](std::stop_token stop) {
    timespec tick{0, 200 * 1000 * 1000};
    while (!stop.stop_requested()) {
      if (sigtimedwait(&interrupt, nullptr, &tick) != SIGINT) continue;
      // Handled once: from now on this thread takes SIGINT with its default action, so a
      // second interrupt ends the process at once.
      pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
      cancel();
      if (!done.WaitFor(std::chrono::seconds(5))) done.Give();
      return;
    }
  });

  if (auto st = (*node)->Start(root_ctx); !st) log::Standard().Fatal(st.error().message());
  if (cfg.GetBool("gc.enabled")) {
    tasks.Go([](std::stop_token stop) { node::cmds::MemoryCleanUpLoop(stop); });
  }
  tasks.Go([&] {
    (*node)->Wait();
    done.Give();
  });

  done.Wait();
  log::Standard().Info("");
  log::Standard().Info("Graceful exit.");
  Print(ExitBanner());
  // The registration loop and a job in progress do not watch the node's context; they
  // end with the process, as does the interrupt task's wait.
  std::fflush(nullptr);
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
  std::string config_dir = default_dir;
  CLI::App root(program.LongText(), program.name);
  root.footer(program.short_text);
  root.add_option("--config", config_dir, fmt::format("config path (default is {})", default_dir));
  // The root's options are valid after a sub-command too ("start --config=DIR").
  root.fallthrough();

  auto* start = root.add_subcommand("start", program.start_text);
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
    if (e.get_exit_code() == 0) return root.exit(e);
    Print(std::string("Error: ") + e.what() + "\n");
    return 1;
  }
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
    Print(query->help());
  }
  return 0;
}

}  // namespace corvex::worker::shell
