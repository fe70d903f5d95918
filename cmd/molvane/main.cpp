// Molvane, the launcher: its command line and node, with a stand-in supervisor that
// starts nothing until program supervision takes its place.
#include "launcher/cmds.h"

namespace {

class StandInSupervisor : public corvex::launcher::Supervisor {
 public:
  void Start(const corvex::sync::Context&) override {}
  void Stop() override {}
};

}  // namespace

int main(int argc, char** argv) {
  corvex::launcher::LauncherParts parts;
  parts.new_launcher = [](const std::string&, corvex::config::Reader*) {
    return std::make_unique<StandInSupervisor>();
  };
  return corvex::launcher::Main(argc, argv, parts);
}
