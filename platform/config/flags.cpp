/*
 * Registers a CLI11 option whose callback keeps the key and the reader pointer and stores the raw
 * text as a flag.
 */
#include "platform/config/flags.h"

namespace corvex::config {

CLI::Option* BindFlag(CLI::App& app, const std::string& name, const std::string& help,
                      std::string key, Reader* reader) {
  return app.add_option_function<std::string>(
      name, [reader, key = std::move(key)](const std::string& v) { reader->SetFlag(key, v); },
      help);
}

}  // namespace corvex::config
