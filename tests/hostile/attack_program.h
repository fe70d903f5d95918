// RunAttackProgram: the main of a program hostile_<surface> that runs one attack for the
// soak:
//
//   hostile_<surface> --attack NAME --target HOST:PORT --seconds N [surface flags]
//
// It prints one line on start saying what it does and one summary line at the end (the
// report's Summary), and exits 0 when the attack ran, whatever the target did, and 2 when
// it could not: a bad flag, or an attack that reports it did not run. --help lists the
// attacks with their help lines.
//
//   int main(int argc, char** argv) {
//     hostile::AttackProgram<AttackOptions> p{.name = "hostile_rpc", ...};
//     return hostile::RunAttackProgram(argc, argv, p, Attacks());
//   }
#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/sync/context.h"
#include "tests/hostile/attack.h"

namespace corvex::hostile {

// What a surface adds to the program. Options has a member `duration`, which --seconds
// sets.
template <class Options>
struct AttackProgram {
  std::string name;         // the program's name, which starts its lines
  std::string description;  // the first line of --help
  std::string target_help;  // --target's help
  // Adds the surface's flags (filling `o`, or variables of the caller's).
  std::function<void(CLI::App& app, Options& o)> add_flags;
  // After the flags are read: --target's text and whatever else the flags gave into `o`;
  // an error's text names the flag ("--target: ...") and ends the program with 2.
  std::function<Status(const std::string& target, Options& o)> apply;
};

template <class Options, class Report>
int RunAttackProgram(int argc, char** argv, const AttackProgram<Options>& p,
                     const std::vector<Attack<Options, Report>>& all) {
  std::string list = "Attacks:\n";
  for (const auto& a : all) list += "  " + a.name + ": " + a.help + "\n";
  CLI::App app{p.description};
  app.footer(list);
  std::string attack, target;
  int seconds = 10;
  Options o;
  app.add_option("--attack", attack, "the attack (see below)")->required();
  app.add_option("--target", target, p.target_help)->required();
  app.add_option("--seconds", seconds, "how long the attack runs")->check(CLI::PositiveNumber);
  if (p.add_flags) p.add_flags(app, o);
  CLI11_PARSE(app, argc, argv);

  const auto* a = FindAttack(all, attack);
  if (!a) {
    std::fprintf(stderr, "unknown attack %s\n%s", attack.c_str(), list.c_str());
    return 2;
  }
  if (auto st = p.apply(target, o); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 2;
  }
  o.duration = std::chrono::seconds(seconds);
  std::printf("%s: %s against %s for %d s: %s\n", p.name.c_str(), a->name.c_str(), target.c_str(),
              seconds, a->help.c_str());
  std::fflush(stdout);
  auto report = a->run(sync::Context(), o);
  if (!report) {
    std::printf("%s: %s did not run: %s\n", p.name.c_str(), a->name.c_str(),
                report.error().message().c_str());
    return 2;
  }
  std::printf("%s: %s done: %s\n", p.name.c_str(), a->name.c_str(), report->Summary().c_str());
  return 0;
}

}  // namespace corvex::hostile
