#include "launcher/cmds.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "chain/log/logger.h"
#include "launcher/defaults.h"
#include "launcher/password.h"
#include "platform/config/reader.h"
#include "platform/console/console.h"
#include "platform/sync/task_group.h"
#include "worker/shell/banners.h"
#include "worker/shell/interrupt.h"

namespace corvex::launcher {

namespace {

inline constexpr const char* kVersion = "0.0.2";

void Print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

std::string DefaultConfigDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) console::ErrorExit("$HOME is not defined\n");
  return (std::filesystem::path(home) / ".nimbarnode").string();
}

[[noreturn]] void RunStart(const LauncherParts& parts, config::Reader& cfg) {
  auto [root_ctx, cancel] = sync::WithCancel(sync::Context::Background());

  auto password = SetOrGetPassword(cfg);
  // The step's own error is not shown: it may quote what was typed.
  if (!password) log::Standard().Panic("Failed to get the nimbar node password");

  // SIGINT goes to the watcher alone; every thread from here on inherits the mask (the
  // programs started get a clear one).
  worker::shell::BlockInterrupt();
  std::unique_ptr<Supervisor> launcher;
  if (parts.new_launcher) launcher = parts.new_launcher(*password, &cfg);
  password->assign(password->size(), '\0');
  auto node = Node::NewNode(std::move(launcher), parts.register_services, &cfg);
  if (!node) log::Standard().Fatalf("Failed to create node: {}", node.error().message());

  auto [released, release] = sync::WithCancel(sync::Context::Background());
  sync::TaskGroup tasks;
  tasks.Go([cancel = cancel, release = release](std::stop_token stop) {
    if (!worker::shell::WaitForInterrupt(stop)) return;
    log::Standard().Info("Interrupt signal received");
    cancel();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    release();
  });

  (*node)->Start(root_ctx);
  released.Wait();
  // A second interrupt while the programs are being stopped ends the process at once.
  worker::shell::UnblockInterrupt();
  if ((*node)->Launcher) (*node)->Launcher->Stop();
  log::Standard().Info("");
  log::Standard().Info("Graceful exit.");
  // The probe, report and child tasks do not watch the context; they end with the
  // process.
  std::fflush(nullptr);
  std::_Exit(0);
}

int Run(int argc, char** argv, const LauncherParts& parts) {
  config::Reader& cfg = config::Global();
  RegisterLauncherDefaults(&cfg);
  // The module line layout on the standard logger, which the launcher's lines use.
  (void)log::GetLoggerForModule("molvane");

  const std::string default_dir = DefaultConfigDir();
  std::string config_dir = default_dir;
  CLI::App root("Corvex Nimbar Node Launcher.", "molvane");
  root.footer("Corvex Nimbar Node Launcher");
  root.add_option("--config", config_dir, fmt::format("config path (default is {})", default_dir));
  root.fallthrough();
  auto* start = root.add_subcommand("start", "Start Corvex Nimbar Node Launcher.");
  int password_fd = -1;
  start->add_option("--password-fd", password_fd,
                    "read the password as one line from this file descriptor (keeps it off "
                    "command lines)");
  auto* version = root.add_subcommand(
      "version", "Print version of current Corvex Nimbar Node Launcher binary.");

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return root.exit(e);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return root.exit(e);
    Print(std::string("Error: ") + e.what() + "\n");
    return 1;
  }
  if (!start->parsed() && !version->parsed()) {
    Print(root.help());
    return 0;
  }

  cfg.AddConfigPath(config_dir);
  if (auto path = cfg.ReadInConfig()) Print("Using config file: " + *path + "\n");

  if (version->parsed()) {
    Print(worker::shell::VersionText(kVersion));
    return 0;
  }
  if (password_fd >= 0) console::SetPasswordFd(password_fd);
  RunStart(parts, cfg);
}

}  // namespace

int Main(int argc, char** argv, const LauncherParts& parts) {
  try {
    return Run(argc, argv, parts);
  } catch (const log::PanicError&) {
    // The panic line is written; a panic ends the process with a failure status.
    std::fflush(nullptr);
    return 2;
  }
}

}  // namespace corvex::launcher
