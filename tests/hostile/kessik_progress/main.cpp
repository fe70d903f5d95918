// hostile_kessik_progress: one attack of a local client on the transcode worker's
// progress port, for the soak.
//
//   hostile_kessik_progress --attack squat-silent --target 127.0.0.1:18877 --seconds 600
//
// Prints one line on start saying what it does and one summary line at the end; exits 0
// when the attack ran, whatever the worker did, and 2 when it could not (a bad flag).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "platform/net/host_port.h"
#include "tests/hostile/kessik_progress/attacks.h"

namespace {

namespace hostile = corvex::hostile::kessik_progress;

std::string AttackList() {
  std::string out = "Attacks:\n";
  for (const auto& a : hostile::Attacks()) out += "  " + a.name + ": " + a.help + "\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A hostile local client of the transcode worker's progress port."};
  app.footer(AttackList());
  std::string attack, target;
  int seconds = 10;
  hostile::AttackOptions o;
  app.add_option("--attack", attack, "the attack (see below)")->required();
  app.add_option("--target", target, "the progress port, HOST:PORT")->required();
  app.add_option("--seconds", seconds, "how long the attack runs")->check(CLI::PositiveNumber);
  app.add_option("--connections", o.connections, "connections held at once (default 1)")
      ->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  const hostile::Attack* a = hostile::FindAttack(attack);
  if (!a) {
    std::fprintf(stderr, "unknown attack %s\n%s", attack.c_str(), AttackList().c_str());
    return 2;
  }
  auto hp = corvex::net::SplitHostPort(target);
  if (!hp) {
    std::fprintf(stderr, "--target: %s\n", hp.error().message().c_str());
    return 2;
  }
  o.host = hp->first;
  o.port = hp->second;
  o.duration = std::chrono::seconds(seconds);
  std::printf("hostile_kessik_progress: %s against %s for %d s: %s\n", a->name.c_str(),
              target.c_str(), seconds, a->help.c_str());
  std::fflush(stdout);
  auto report = a->run(corvex::sync::Context(), o);
  if (!report) {
    std::printf("hostile_kessik_progress: %s did not run: %s\n", a->name.c_str(),
                report.error().message().c_str());
    return 2;
  }
  std::printf("hostile_kessik_progress: %s ended: %s\n", a->name.c_str(),
              report->Summary().c_str());
  return 0;
}
