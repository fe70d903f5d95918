// Program: the words and values in which the job workers that share the shell differ.
//
// Kessik and Ruskel run the same command line, configuration reading, key loading, start
// and stop; a Program names what differs (command and service names, texts, default
// folder and port, the status call's parameters, the defaults table) and supplies the
// program's own part of the node (node_hooks.h).
//
// Thread safety: a Program is a plain value, set up before the command line runs and
// only read afterwards.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/config/reader.h"
#include "shell/node_hooks.h"

namespace corvex::shell {

struct Program {
  std::string name;           // the root command and the JSON-RPC service: "kessik"
  std::string display_name;   // "Corvex Nimbar Encoder", named in the unlock prompt
  std::string short_text;     // root command: "Corvex Nimbar Video Encoder"
  std::string start_text;     // `start`: "Start Corvex Nimbar Node."
  std::string config_folder;  // below the home folder: ".kessik"
  std::string rpc_port;       // the default rpc.port, text: "17935"
  std::string version = "0.0.1";
  // The parameter record of "<name>.GetStatus" in `query status`.
  nlohmann::json status_params = nlohmann::json::object();
  // Registers the program's own keys after the shell's (a later default wins).
  std::function<void(config::Reader*)> register_defaults;
  // Builds the program's part of the node; none when unset.
  NodeHooksFactory hooks;

  // "Corvex Nimbar Video Encoder."
  std::string LongText() const { return short_text + "."; }
  // "Please enter the password to launch the Corvex Nimbar Encoder: "
  std::string UnlockPrompt() const {
    return "Please enter the password to launch the " + display_name + ": ";
  }
  // "http://127.0.0.1:17935/rpc": the default of remoteRPCEndpoint.
  std::string DefaultEndpoint() const { return "http://127.0.0.1:" + rpc_port + "/rpc"; }
};

}  // namespace corvex::shell
