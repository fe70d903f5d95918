// Molvane, the launcher: its command line and node around the program supervisor.
#include "launcher/cmds.h"
#include "launcher/supervision/launcher.h"

int main(int argc, char** argv) {
  corvex::launcher::LauncherParts parts;
  parts.new_launcher = corvex::launcher::supervision::SupervisorFactory();
  return corvex::launcher::Main(argc, argv, parts);
}
