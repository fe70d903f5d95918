/*
 * Builds the launcher's log entry on the first call and shares it afterwards.
 */
#include "launcher/supervision/command/log.h"

namespace corvex::launcher::supervision::command {

const log::Entry& Logger() {
  static const log::Entry entry = log::GetLoggerForModule("launcher");
  return entry;
}

}  // namespace corvex::launcher::supervision::command
