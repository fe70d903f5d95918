// Ruskel's configuration defaults, registered with the one layered reader before the
// command line runs. Environment variables override them without a prefix (RPC_PORT
// moves the JSON-RPC server), the file "config" overrides both.
//
// The table is the chain node's (chain/config/node_defaults.h) with Ruskel's values for
// node.ensureSingleInstance, rpc.enabled, rpc.address and rpc.port, followed by the keys
// only Ruskel has: url.workerAPIUrl, data.path, blender.path, listener.port, sentry.dsn.
//
// rpc.port and listener.port are text, like the other programs' ports. sentry.dsn is the
// crash collector's address (see cmd/ruskel); SENTRY_DSN in the environment moves it.
//
// Thread safety: as Reader::SetDefault.
#pragma once

#include <span>
#include <string_view>

#include "platform/config/reader.h"

namespace corvex::worker::ruskel::common {

struct Default {
  std::string_view key;
  config::Value value;
};

// The default rpc.port, text; the worker shell's Program takes it too.
inline constexpr std::string_view kRpcPort = "17936";

// The crash collector's DSN when no setting names another. A reserved name that never
// resolves stands here until a deployment sets its collector.
inline constexpr const char* kDefaultSentryDsn =
    "https://6a3f0c2d9b8e4f71a5c0d3e2b1f49a87@crash.corvex.invalid/4507261";

// The table in registration order.
std::span<const Default> Defaults();

void RegisterDefaults(config::Reader* reader = &config::Global());

}  // namespace corvex::worker::ruskel::common
