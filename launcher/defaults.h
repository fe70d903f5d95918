// The launcher's configuration keys and their defaults.
//
// Registered when the program starts, before the command line is parsed. The file
// "config" overrides a default and the environment overrides both (the key in upper
// case, "." as "_", no prefix: OMBREL_CONFIGPATH). Paths are used exactly as written:
// "~" is not expanded, so the default folders lie under a folder literally named "~" in
// the working directory, which the started programs inherit along with the same texts.
// rpc.port is text; the other ports are integers.
//
//   rpc.enabled true            rpc.address "127.0.0.1"     rpc.port "15888"
//   rpc.maxConnections 200      rpc.timeoutSecs 60
//   ombrel.binaryPath "./ombrel"   ombrel.configPath "~/.ombrel/"
//   ombrel.useCustomWallet false   ombrel.rpcPort 17888
//   flarn.binaryPath "./flarn"     flarn.configPath "~/.flarn/"
//   flarn.rpcEndpoint "http://127.0.0.1:7935/rpc"
//   lavita.scriptPath "launch-lavita.sh"  lavita.enabled true  lavita.dataPath "."
//   kessik.enabled true  kessik.binaryPath "./kessik"  kessik.configPath "~/.kessik/"
//   kessik.useCustomWallet false  kessik.healthCheckSecond 60  kessik.rpcPort 17935
//   ruskel.enabled true  ruskel.binaryPath "./ruskel"  ruskel.configPath "~/.ruskel/"
//   ruskel.useCustomWallet false  ruskel.healthCheckSecond 60  ruskel.rpcPort 17936
//   fedml.enabled true  fedml.binaryPath "fedml"  fedml.apiKey "5827"
//   log.levels "*:debug"  log.printSelfID false
//   url.nimbarServiceUrl "http://127.0.0.1:8088/molvane/"
//   url.lavitaModelServiceUrl "http://127.0.0.1:8089"
// Registered and read by nothing: kessik.useCustomWallet, ruskel.useCustomWallet,
// ruskel.healthCheckSecond, ruskel.rpcPort, log.levels, log.printSelfID,
// url.lavitaModelServiceUrl.
//
// Thread safety: as config::Reader::SetDefault.
#pragma once

#include <span>
#include <string_view>

#include "platform/config/reader.h"

namespace corvex::launcher {

struct LauncherDefault {
  std::string_view key;
  config::Value value;
};

// The 34 keys, in registration order.
std::span<const LauncherDefault> LauncherDefaults();

void RegisterLauncherDefaults(config::Reader* cfg = &config::Global());

}  // namespace corvex::launcher
