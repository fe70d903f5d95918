// initConfig: the configuration loading that runs before every command of the program.
//
//   1. the defaults of every key (relay/common/config_defaults.h);
//   2. the file "config" (.json, .toml, .yaml or .yml) in the folder `path.config` names,
//      after the command line and the environment have had their say on that key;
//   3. the environment: FLARN_ and the key in upper case with "." as "_";
//   4. the message: "Using config file: <path>" when a file was read, else "Error reading
//      onfig file: <error>, using default settings" (the program's own wording);
//   5. `path.data` exactly "." becomes the value of `path.config`.
// The persistent flags (--config, --data, --address) are bound to their keys by the
// command line, so a given flag beats the file, the environment and the default.
//
// Thread safety: start-up thread only, before any component reads a key.
#pragma once

#include <string>

#include "platform/config/reader.h"

namespace corvex::relay::cmd {

// Loads `reader` as above and gives the text of step 4, line feed included, for the
// caller to write to standard output.
std::string initConfig(config::Reader& reader);

}  // namespace corvex::relay::cmd
