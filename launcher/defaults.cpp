/*
 * Holds the launcher's default settings in one table and copies them into a configuration reader.
 * Registration and the public listing both go through the same table, so a key added there reaches
 * both. The reader must be given these defaults before its values are looked up.
 */
#include "launcher/defaults.h"

#include <string>
#include <vector>

namespace corvex::launcher {

namespace {

const std::vector<LauncherDefault>& Table() {
  using S = std::string;
  using I = int64_t;
  static const std::vector<LauncherDefault> table = {
      {"rpc.enabled", true},
      {"rpc.address", S("127.0.0.1")},
      {"rpc.port", S("15888")},
      {"rpc.maxConnections", I{200}},
      {"rpc.timeoutSecs", I{60}},
      {"ombrel.binaryPath", S("./ombrel")},
      {"ombrel.configPath", S("~/.ombrel/")},
      {"ombrel.useCustomWallet", false},
      {"ombrel.rpcPort", I{17888}},
      {"flarn.binaryPath", S("./flarn")},
      {"flarn.configPath", S("~/.flarn/")},
      {"flarn.rpcEndpoint", S("http://127.0.0.1:7935/rpc")},
      {"lavita.scriptPath", S("launch-lavita.sh")},
      {"lavita.enabled", true},
      {"lavita.dataPath", S(".")},
      {"kessik.enabled", true},
      {"kessik.binaryPath", S("./kessik")},
      {"kessik.configPath", S("~/.kessik/")},
      {"kessik.useCustomWallet", false},
      {"kessik.healthCheckSecond", I{60}},
      {"kessik.rpcPort", I{17935}},
      {"ruskel.enabled", true},
      {"ruskel.binaryPath", S("./ruskel")},
      {"ruskel.configPath", S("~/.ruskel/")},
      {"ruskel.useCustomWallet", false},
      {"ruskel.healthCheckSecond", I{60}},
      {"ruskel.rpcPort", I{17936}},
      {"fedml.enabled", true},
      {"fedml.binaryPath", S("fedml")},
      {"fedml.apiKey", S("5827")},
      {"log.levels", S("*:debug")},
      {"log.printSelfID", false},
      {"url.nimbarServiceUrl", S("http://127.0.0.1:8088/molvane/")},
      {"url.lavitaModelServiceUrl", S("http://127.0.0.1:8089")},
  };
  return table;
}

}  // namespace

// The span points into the static table, so callers may keep it without owning a copy.
std::span<const LauncherDefault> LauncherDefaults() { return Table(); }

void RegisterLauncherDefaults(config::Reader* cfg) {
  // Entries are set in table order.
  for (const auto& d : Table()) cfg->SetDefault(d.key, d.value);
}

}  // namespace corvex::launcher
