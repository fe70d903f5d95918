// BindFlag: a command-line option of CLI11 bound to a configuration key.
//
// When the command line gives the option, its value becomes the key's flag layer and
// so overrides the file, the environment and the default; an option the user did not
// give changes nothing. The option is added to `app` by this call.
//
//   config::BindFlag(app, "--config", "config path (default is current directory)",
//                    "path.config");
//
// *reader must outlive the parse of `app`.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "platform/config/reader.h"

namespace corvex::config {

CLI::Option* BindFlag(CLI::App& app, const std::string& name, const std::string& help,
                      std::string key, Reader* reader = &Global());

}  // namespace corvex::config
