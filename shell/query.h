// The "query" command of the chain node: four sub-commands that ask a running node's
// JSON-RPC service (remoteRPCEndpoint, always over HTTP) and print the answer's result
// as JSON indented by four spaces, object members in ascending key order.
//
//   version  "ombrel.GetVersion"            with [{}]
//   status   "ombrel.GetStatus"             with [{}]
//   peers    "ombrel.GetPeers"              with [{"skip_nimbar_node": --skip_nimbar_node}]
//   summary  "ombrel.GetNimbarNodeSummary"  with [{}], printed as {"Summary": ...} alone
//
// A failure prints its message (the table in query.cpp) on standard output and ends the
// process with status 1; nothing is retried.
//
// Thread safety: the Run functions may be called from any thread; the command tree is
// built and run on one.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/config/reader.h"

namespace corvex::shell {

// The default of remoteRPCEndpoint.
inline constexpr const char* kDefaultEndpoint = "http://localhost:17888/rpc";

// Registers remoteRPCEndpoint and debug.
void RegisterQueryDefaults(config::Reader* cfg = &config::Global());

// What a sub-command prints: on success the indented result and a line feed, else the
// whole failure message (exit status 1).
struct Outcome {
  bool ok = false;
  std::string text;
};
Outcome RunVersion(const std::string& endpoint);
Outcome RunStatus(const std::string& endpoint);
Outcome RunPeers(const std::string& endpoint, bool skip_nimbar_node);
Outcome RunSummary(const std::string& endpoint);
// The version and status calls of another program's service ("kessik" calls
// "kessik.GetVersion" with [{}], "kessik.GetStatus" with [params]), with the same
// messages and output.
Outcome RunVersion(const std::string& endpoint, std::string_view service);
Outcome RunStatus(const std::string& endpoint, std::string_view service,
                  const nlohmann::json& params);

// Adds "query" and its sub-commands to `root`. *cfg must outlive the parse. `before`,
// when set, runs first in every sub-command (the program loads its configuration there).
void AddQueryCommand(CLI::App& root, config::Reader* cfg = &config::Global(),
                     std::function<void()> before = {});

}  // namespace corvex::shell
