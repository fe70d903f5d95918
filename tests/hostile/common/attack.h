// One attack of a hostile peer on a surface of the suite, as the surface's hostile table
// and its soak program know it: a name, one line for --help and the function that runs it
// for as long as its options say (or until the context is cancelled). Each surface gives
// its own options and report:
//
//   using Attack = hostile::Attack<AttackOptions, AttackReport>;
//   const std::vector<Attack>& Attacks();  // in the order --help lists them
//
// A report has `std::string Summary() const`, one line for the soak's log.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/sync/context.h"

namespace corvex::hostile {

template <typename Options, typename Report>
struct Attack {
  using Fn = std::function<Expected<Report>(const sync::Context&, const Options&)>;
  std::string name;
  std::string help;  // one line for --help
  Fn run;
};

// The attack of `attacks` named `name`; null when there is none.
template <typename Options, typename Report>
const Attack<Options, Report>* FindAttack(const std::vector<Attack<Options, Report>>& attacks,
                                          std::string_view name) {
  for (const auto& a : attacks) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

}  // namespace corvex::hostile
