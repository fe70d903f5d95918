#include "launcher/supervision/launcher.h"

#include <fmt/format.h>
#include <signal.h>

#include "chain/log/logger.h"
#include "launcher/hardware/hardware.h"
#include "launcher/supervision/command/log.h"
#include "launcher/supervision/key_handoff.h"
#include "platform/proc/arch_command.h"
#include "platform/proc/signal_by_name.h"
#include "platform/sync/timer.h"

namespace corvex::launcher::supervision {
namespace {

using command::Logger;

// A probe period that a ticker can keep: a setting of zero or less falls back to the
// shipped one.
constexpr int64_t kDefaultProbeSeconds = 60;

}  // namespace

Launcher::Launcher(std::string password, LauncherOptions options)
    : password_(std::move(password)), options_(std::move(options)), cfg_(options_.config) {
  for (Program p : {Program::kOmbrel, Program::kKessik, Program::kRuskel, Program::kFlarn}) {
    const std::string word = InfoOf(p).word;
    paths_[static_cast<int>(p)] = {cfg_->GetString(word + ".binaryPath"),
                                   cfg_->GetString(word + ".configPath")};
  }
  agents_ = {.fedml_binary_path = cfg_->GetString("fedml.binaryPath"),
             .fedml_api_key = cfg_->GetString("fedml.apiKey"),
             .lavita_script_path = cfg_->GetString("lavita.scriptPath"),
             .lavita_data_path = cfg_->GetString("lavita.dataPath"),
             .exe_dir = options_.agents_dir,
             .out = options_.agents_out};
  std::tie(report_ctx_, end_report_) = sync::WithCancel(sync::Context::Background());
}

Launcher::~Launcher() {
  if (cancel_) cancel_();
  end_report_();
  tasks_.Wait();
}

void Launcher::Start(const sync::Context& parent) {
  std::tie(ctx_, cancel_) = sync::WithCancel(parent);

  StopProgram(Program::kKessik);
  StopProgram(Program::kOmbrel);
  StopProgram(Program::kFlarn);
  agents::StopLavita(runner_, agents_);
  agents::ExecFedmlAgent(runner_, agents_, "logout");

  StartProgram(Program::kFlarn);

  if (!cfg_->GetBool("ombrel.useCustomWallet")) {
    HandoffSettings handoff{.endpoint = cfg_->GetString("flarn.rpcEndpoint"),
                            .node_password = std::string(password_.view()),
                            .retry_interval = options_.handoff_retry};
    for (Program p : {Program::kOmbrel, Program::kKessik, Program::kRuskel}) {
      auto st = ExportFlarnKeystore(ctx_, handoff, PathsOf(p).config + "/key/encrypted/");
      if (st) continue;
      // An interrupt while Flarn was being asked: nothing more is started.
      if (ctx_.Done()) return;
      try {
        Logger().Panic(
            fmt::format("failed to setup wallet for {}: {}", InfoOf(p).word, st.error().message()));
      } catch (const log::PanicError&) {
        // The line is written; the process ends here rather than unwinding through the
        // launcher, whose end would take the started programs with it.
      }
      options_.end_process(2);
      return;
    }
  }

  StartProgram(Program::kOmbrel);
  if (cfg_->GetBool("kessik.enabled")) StartProgram(Program::kKessik);
  if (cfg_->GetBool("ruskel.enabled")) StartProgram(Program::kRuskel);

  // The launcher's own threads are part of its start: without them it does not start.
  auto need = [](Status st) {
    if (!st) log::Standard().Fatalf("Failed to start: {}", st.error().message());
  };
  need(tasks_.Go([this] { HealthCheck(); }));
  if (options_.hardware_report) {
    hardware::Settings report{
        .ombrel_rpc_port = static_cast<uint16_t>(cfg_->GetInt("ombrel.rpcPort")),
        .nimbar_service_url = cfg_->GetString("url.nimbarServiceUrl")};
    need(tasks_.Go(
        [this, report] { hardware::Reporter(report).reportHardwareInfoLoop(report_ctx_); }));
  }

  if (cfg_->GetBool("lavita.enabled")) agents::StartLavita(runner_, agents_);
  if (cfg_->GetBool("fedml.enabled")) agents::ExecFedmlAgent(runner_, agents_, "login");
}

void Launcher::Stop() {
  if (cancel_) cancel_();
  Logger().Info("molvane.Stop().");
  agents::ExecFedmlAgent(runner_, agents_, "logout");
  agents::StopLavita(runner_, agents_);
  std::lock_guard<std::mutex> lock(restart_mu_);
  for (Program p : {Program::kKessik, Program::kRuskel, Program::kOmbrel, Program::kFlarn})
    StopProgram(p);
}

void Launcher::StartProgram(Program p) {
  const ProgramInfo& info = InfoOf(p);
  const Paths& paths = PathsOf(p);
  command::Command cmd{.argv =
                           proc::ArchCommand(paths.binary, {"start", "--config=" + paths.config})};
  // The password goes on the child's standard input alone: it is in no command line, so
  // the lines that show one have nothing of it to mask.
  if (info.gets_password) cmd.input = std::string(password_.view()) + "\n";
  runner_.ExecuteCommandNonblocking(std::move(cmd));
  Logger().Info(info.start_line);
}

void Launcher::StopProgram(Program p) {
  // The forced kill first, then the polite one for whatever survived it, grouped by
  // kind over all of the program's names.
  const auto& names = options_.process_names.Of(p);
  for (const auto& name : names) proc::SignalByName(name, SIGKILL);
  for (const auto& name : names) proc::SignalByName(name, SIGTERM);
  Logger().Info(InfoOf(p).stop_line);
}

void Launcher::HealthCheck() {
  const std::string address = ProbeAddress(cfg_->GetInt("kessik.rpcPort"));
  int64_t secs = cfg_->GetInt("kessik.healthCheckSecond");
  if (secs <= 0) secs = kDefaultProbeSeconds;
  sync::Ticker ticker{std::chrono::seconds(secs)};
  while (ticker.C().Recv(ctx_)) {
    auto probe = HealthCheckKessik(kProbeBody, address, options_.probe_timeout);
    if (probe) {
      log::Standard().Info("Kessik is healthy\n");
      continue;
    }
    log::Standard().Errorf("Health check on kessik failed: {}\n", probe.error().message());
    std::lock_guard<std::mutex> lock(restart_mu_);
    if (ctx_.Done()) return;  // the stop sequence has begun: no new Kessik
    StopProgram(Program::kKessik);
    StartProgram(Program::kKessik);
    log::Standard().Info("Kessik is restarted\n");
  }
}

std::unique_ptr<Launcher> NewLauncher(std::string password, LauncherOptions options) {
  return std::make_unique<Launcher>(std::move(password), std::move(options));
}

launcher::SupervisorFactory SupervisorFactory() {
  return [](const std::string& password,
            config::Reader* cfg) -> std::unique_ptr<launcher::Supervisor> {
    return NewLauncher(password, {.config = cfg});
  };
}

}  // namespace corvex::launcher::supervision
