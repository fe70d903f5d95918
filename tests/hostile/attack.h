// What the attacks of every surface share: an attack (its name, its line for --help and its
// function), the lookup by name, and the run of one attack by a surface's program
//
//   hostile_<surface> --attack NAME --target HOST:PORT --seconds N [surface flags]
//
// which prints one line on start saying what it does and one summary line at the end, and
// exits 0 when the attack ran, whatever the node did, and 2 when it could not. Each
// surface keeps its own options and report (a report has Summary(), one line for the
// soak's log).
//
// Test code only. Thread safety: as the attack's function.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/sync/context.h"

namespace corvex::hostile {

template <class Options, class Report>
struct Attack {
  using Fn = std::function<Expected<Report>(const sync::Context&, const Options&)>;
  std::string name;
  std::string help;  // one line for --help
  Fn run;
};

// The attack of that name in `all`, or nullptr.
template <class A>
const A* FindAttack(const std::vector<A>& all, std::string_view name) {
  for (const auto& a : all) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// "Attacks:" and a line for each, for the footer of --help.
template <class A>
std::string AttackList(const std::vector<A>& all) {
  std::string out = "Attacks:\n";
  for (const auto& a : all) out += "  " + a.name + ": " + a.help + "\n";
  return out;
}

// The attack a program was asked for, or nullptr after saying on standard error that there
// is none of that name.
template <class A>
const A* ChosenAttack(const std::vector<A>& all, const std::string& name) {
  const A* a = FindAttack(all, name);
  if (!a) std::fprintf(stderr, "unknown attack %s\n%s", name.c_str(), AttackList(all).c_str());
  return a;
}

// The program's run of `a` against `target` for `seconds` (as given in o); its exit status.
template <class Options, class Report>
int RunAttack(std::string_view program, const Attack<Options, Report>& a, const std::string& target,
              int seconds, const Options& o) {
  const std::string p(program);
  std::printf("%s: %s against %s for %d s: %s\n", p.c_str(), a.name.c_str(), target.c_str(),
              seconds, a.help.c_str());
  std::fflush(stdout);
  auto report = a.run(sync::Context(), o);
  if (!report) {
    std::printf("%s: %s did not run: %s\n", p.c_str(), a.name.c_str(),
                report.error().message().c_str());
    return 2;
  }
  std::printf("%s: %s done: %s\n", p.c_str(), a.name.c_str(), report->Summary().c_str());
  return 0;
}

}  // namespace corvex::hostile
