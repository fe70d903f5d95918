/*
 * Maps each Program value to its fixed words and to the process names it is killed by.
 */
#include "launcher/supervision/programs.h"

namespace corvex::launcher::supervision {

const ProgramInfo& InfoOf(Program p) {
  // Indexed by the enum's value, so the rows must keep the order of Program.
  static const ProgramInfo kInfo[] = {
      {"ombrel", true, "ombrel started.", "Stopping the ombrel process..."},
      {"kessik", true, "kessik started.", "Stopping the kessik process..."},
      {"ruskel", true, "ruskel started.", "Stopping the ruskel process..."},
      {"flarn", false, "flarn started.", "Stopping the flarn process..."},
  };
  return kInfo[static_cast<int>(p)];
}

const std::vector<std::string>& ProcessNames::Of(Program p) const {
  switch (p) {
    case Program::kOmbrel:
      return ombrel;
    case Program::kKessik:
      return kessik;
    case Program::kRuskel:
      return ruskel;
    case Program::kFlarn:
      // Flarn leaves the switch for the final return, which gives every path a value.
      break;
  }
  return flarn;
}

}  // namespace corvex::launcher::supervision
