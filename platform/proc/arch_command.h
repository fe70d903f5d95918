// ArchCommand: the argument list that runs a program as an x86-64 program.
//
// On macOS the suite's programs are started through "/usr/bin/arch -arch x86_64", so
// that an Intel build also runs on Apple silicon. Elsewhere the program is run directly:
// Linux's "arch" takes no "-arch" option, and the programs are built for the machine.
//
//   proc::Spec spec{.argv = proc::ArchCommand("./ombrel", {"start", "--config=~/.ombrel/"})};
//
// Thread safety: a pure function.
#pragma once

#include <string>
#include <vector>

namespace corvex::proc {

// The argv that runs `program` with `args` on this platform.
std::vector<std::string> ArchCommand(const std::string& program, std::vector<std::string> args);

}  // namespace corvex::proc
