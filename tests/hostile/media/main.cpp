// hostile_media: one attack of a hostile local client on the relay node's RTMP ingest, for
// the soak.
//
//   hostile_media --attack trickle --target 127.0.0.1:1935 --seconds 60 --conns 4
//
// Prints one line on start saying what it does and one summary line at the end; exits 0
// when the attack ran, whatever the node did, and 2 when it could not (a bad flag, a node
// that took no connection).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "platform/net/host_port.h"
#include "tests/hostile/media/attacks.h"

namespace hostile = corvex::hostile::media;

int main(int argc, char** argv) {
  CLI::App app{"A hostile local client of the relay node's RTMP ingest."};
  app.footer(corvex::hostile::AttackList(hostile::Attacks()));
  std::string attack, target;
  int seconds = 10, interval_ms = 1000;
  hostile::AttackOptions o;
  app.add_option("--attack", attack, "the attack (see below)")->required();
  app.add_option("--target", target, "the node's RTMP listener, HOST:PORT")->required();
  app.add_option("--seconds", seconds, "how long the attack runs")->check(CLI::PositiveNumber);
  app.add_option("--interval-ms", interval_ms, "trickle: milliseconds between two commands")
      ->check(CLI::PositiveNumber);
  app.add_option("--conns", o.conns, "trickle: connections trickling at once")
      ->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  const hostile::Attack* a = corvex::hostile::ChosenAttack(hostile::Attacks(), attack);
  if (!a) return 2;
  auto hp = corvex::net::SplitHostPort(target);
  if (!hp) {
    std::fprintf(stderr, "--target: %s\n", hp.error().message().c_str());
    return 2;
  }
  o.host = hp->first;
  o.port = hp->second;
  o.duration = std::chrono::seconds(seconds);
  o.interval = std::chrono::milliseconds(interval_ms);
  return corvex::hostile::RunAttack("hostile_media", *a, target, seconds, o);
}
