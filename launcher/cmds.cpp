#include "launcher/cmds.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <stop_token>
#include <string>

#include "chain/log/logger.h"
#include "launcher/defaults.h"
#include "launcher/password.h"
#include "platform/config/reader.h"
#include "platform/console/console.h"
#include "platform/console/interrupt.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"
#include "shell/command_line.h"
#include "shell/version_banners.h"

namespace corvex::launcher {

namespace {

inline constexpr const char* kVersion = "0.0.2";

void Print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void RunStart(const LauncherParts& parts, config::Reader& cfg) {
  // A thread the system refuses is logged here, once a while.
  sync::SetThreadRefusalReport([](const std::string& line) { log::Standard().Error(line); });
  auto [root_ctx, cancel] = sync::WithCancel(sync::Context::Background());

  // Until the interrupt is subscribed below, Ctrl-C ends the program at once (at the
  // password prompts).
  auto password = SetOrGetPassword(cfg);
  // The step's own error is not shown: it may quote what was typed.
  if (!password) log::Standard().Panic("Failed to get the nimbar node password");

  std::unique_ptr<Supervisor> launcher;
  if (parts.new_launcher) launcher = parts.new_launcher(*password, &cfg);
  password->assign(password->size(), '\0');
  auto node = Node::NewNode(std::move(launcher), parts.register_services, &cfg);
  if (!node) log::Standard().Fatalf("Failed to create node: {}", node.error().message());

  // Taking the interrupt ends the subscription: a second one ends the process at once,
  // without stopping the programs.
  console::SubscribeInterrupt();
  auto [released, release] = sync::WithCancel(sync::Context::Background());
  sync::TaskGroup tasks;
  auto interrupts = tasks.Go([cancel = cancel, release = release](std::stop_token stop) {
    if (!console::WaitForInterrupt(stop)) return;
    log::Standard().Info("Interrupt signal received");
    cancel();
    // The pause before the stop steps ends early only when the task group stops.
    auto [pause, end_pause] = sync::WithCancel(sync::Context::Background());
    std::stop_callback on_stop(stop, end_pause);
    sync::SleepFor(pause, std::chrono::seconds(2));
    release();
  });
  if (!interrupts) log::Standard().Fatalf("Failed to start: {}", interrupts.error().message());

  (*node)->Start(root_ctx);
  released.Wait();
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

  std::string config_dir;
  CLI::App root("Corvex Nimbar Node Launcher.", "molvane");
  root.footer("Corvex Nimbar Node Launcher");
  shell::AddConfigOption(root, &config_dir, shell::DefaultConfigDir(".nimbarnode"));
  auto* start = root.add_subcommand("start", "Start Corvex Nimbar Node Launcher.");
  int password_fd = -1;
  shell::AddPasswordFdOption(start, &password_fd);
  auto* version = root.add_subcommand(
      "version", "Print version of current Corvex Nimbar Node Launcher binary.");

  if (auto ended = shell::ParseCommandLine(root, argc, argv)) return *ended;
  if (!start->parsed() && !version->parsed()) {
    Print(root.help());
    return 0;
  }

  cfg.AddConfigPath(config_dir);
  if (auto path = cfg.ReadInConfig()) Print("Using config file: " + *path + "\n");

  if (version->parsed()) {
    Print(shell::VersionText(kVersion));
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
