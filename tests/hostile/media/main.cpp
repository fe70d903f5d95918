// hostile_media: one attack of a hostile local client on the relay node's RTMP ingest, for
// the soak.
//
//   hostile_media --attack trickle --target 127.0.0.1:1935 --seconds 60 --conns 4
//
// Prints one line on start saying what it does and one summary line at the end; exits 0
// when the attack ran, whatever the node did, and 2 when it could not (a bad flag, a node
// that took no connection).
#include <string>

#include "platform/net/host_port.h"
#include "tests/hostile/common/soak.h"
#include "tests/hostile/media/attacks.h"

namespace hostile = corvex::hostile;

int main(int argc, char** argv) {
  int interval_ms = 1000;
  using Options = hostile::media::AttackOptions;
  return hostile::RunSoak<Options, hostile::media::AttackReport>(
      {.name = "hostile_media",
       .about = "A hostile local client of the relay node's RTMP ingest.",
       .target_help = "the node's RTMP listener, HOST:PORT",
       .attacks = hostile::media::Attacks(),
       .add_flags =
           [&](CLI::App& app, Options& o) {
             app.add_option("--interval-ms", interval_ms,
                            "trickle: milliseconds between two commands")
                 ->check(CLI::PositiveNumber);
             app.add_option("--conns", o.conns, "trickle: connections trickling at once")
                 ->check(CLI::PositiveNumber);
           },
       .prepare = [&](const std::string& target, std::chrono::seconds seconds,
                      Options& o) -> corvex::Status {
         auto hp = corvex::net::SplitHostPort(target);
         if (!hp) return corvex::Fail("--target: " + hp.error().message());
         o.node = {.ip = hp->first, .port = hp->second};
         o.duration = seconds;
         o.interval = std::chrono::milliseconds(interval_ms);
         return {};
       }},
      argc, argv);
}
