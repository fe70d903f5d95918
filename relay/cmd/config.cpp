/*
 * Fills the reader in a fixed order: the defaults and the environment prefix come before
 * path.config is read, since both can decide that folder.
 */
#include "relay/cmd/config.h"

#include <fmt/format.h>

#include "relay/common/config_defaults.h"

namespace corvex::relay::cmd {

std::string initConfig(config::Reader& reader) {
  common::InitDefaultConfig(reader);
  reader.SetEnvPrefix(std::string(common::kEnvPrefix));
  reader.AddConfigPath(reader.GetString("path.config"));
  std::string message;
  if (auto path = reader.ReadInConfig(); path) {
    message = fmt::format("Using config file: {}\n", *path);
  } else {
    message = fmt::format("Error reading onfig file: {}, using default settings\n",
                          path.error().message());
  }
  // Done last, because the file just read may set path.data too.
  if (reader.GetString("path.data") == ".")
    reader.Set("path.data", reader.GetString("path.config"));
  return message;
}

}  // namespace corvex::relay::cmd
