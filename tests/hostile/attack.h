// Attack: one attack of a hostile peer on a surface of the suite, as the hostile-peer
// tables and the soak's programs (attack_program.h) see it: its name, its help line and
// the function that runs it with the surface's options until their duration is up or the
// context is cancelled, giving the surface's report.
//
//   using Attack = hostile::Attack<AttackOptions, AttackReport>;
//   const Attack* a = hostile::FindAttack(Attacks(), "idlers");
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/sync/context.h"

namespace corvex::hostile {

template <class Options, class Report>
struct Attack {
  std::string name;
  std::string help;  // one line for --help
  std::function<Expected<Report>(const sync::Context&, const Options&)> run;
};

// The attack of that name in `all`; null when there is none.
template <class A>
const A* FindAttack(const std::vector<A>& all, std::string_view name) {
  for (const auto& a : all) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

}  // namespace corvex::hostile
