/*
 * Describes the worker to the shell as a plain value: its words, its port and two callbacks, one
 * for the configuration defaults and one for the node's hooks.
 */
#include "worker/kessik/node/program.h"

#include <string>

namespace corvex::worker::kessik::node {

void RegisterKessikDefaults(config::Reader* cfg) {
  const std::string receiver = "http://127.0.0.1:7070";
  cfg->SetDefault("data.path", std::string());
  // Text like the shell's ports, so it must be read as a string.
  cfg->SetDefault("listener.port", std::string("18877"));
  cfg->SetDefault("ffmpeg.path", std::string());
  cfg->SetDefault("ffprobe.path", std::string());
  cfg->SetDefault("url.kvarnReceiverRegisterUrl", receiver + "/ostrelworker");
  cfg->SetDefault("url.kvarnReceiverUIInfoUrl", receiver + "/get_ui_info");
  cfg->SetDefault("url.kvarnReceiverDRMKeyUrl", receiver + "/key");
  cfg->SetDefault("url.kvarnReceiverCommitUrl", receiver + "/jobdone");
  cfg->SetDefault("url.kvarnReceiverUploadUrl", receiver + "/upload");
  cfg->SetDefault("url.kvarnDispatcherDRMKEYUrl", std::string(kKvarnDispatcherDRMKeyUrl));
}

shell::Program KessikProgram(shell::NodeHooksFactory hooks) {
  shell::Program p;
  p.name = "kessik";
  p.display_name = "Corvex Nimbar Encoder";
  p.short_text = "Corvex Nimbar Video Encoder";
  p.start_text = "Start Corvex Nimbar Node.";
  p.config_folder = ".kessik";
  p.rpc_port = "17935";
  // Registers nothing yet: the shell calls this with the reader it fills, which need not be the
  // global one.
  p.register_defaults = [](config::Reader* cfg) { RegisterKessikDefaults(cfg); };
  // May be empty, as it is by default.
  p.hooks = std::move(hooks);
  return p;
}

}  // namespace corvex::worker::kessik::node
