// hostile_kessik_progress: one attack of a local client on the transcode worker's
// progress port, for the soak.
//
//   hostile_kessik_progress --attack squat-silent --target 127.0.0.1:18877 --seconds 600
//
// Prints one line on start saying what it does and one summary line at the end; exits 0
// when the attack ran, whatever the worker did, and 2 when it could not (a bad flag).
#include <string>

#include "platform/net/host_port.h"
#include "tests/hostile/common/soak.h"
#include "tests/hostile/kessik_progress/attacks.h"

namespace {

namespace progress = corvex::hostile::kessik_progress;

void AddFlags(CLI::App& app, progress::AttackOptions& o) {
  app.add_option("--connections", o.connections, "connections held at once (default 1)")
      ->check(CLI::PositiveNumber);
}

corvex::Status Prepare(const std::string& target, std::chrono::seconds seconds,
                       progress::AttackOptions& o) {
  auto hp = corvex::net::SplitHostPort(target);
  if (!hp) return corvex::Fail("--target: " + hp.error().message());
  o.host = hp->first;
  o.port = hp->second;
  o.duration = seconds;
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const corvex::hostile::SoakProgram<progress::AttackOptions, progress::AttackReport> soak{
      "hostile_kessik_progress",
      "A hostile local client of the transcode worker's progress port.",
      "the progress port, HOST:PORT",
      progress::Attacks(),
      AddFlags,
      Prepare,
  };
  return corvex::hostile::RunSoak(soak, argc, argv);
}
