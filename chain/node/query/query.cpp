/*
 * Asks a running node over JSON-RPC and turns the answer, or the failure, into text for the
 * terminal. The Run functions pick a method, its parameters and the failure wording; Call makes
 * the request, and Print renders the whole result as JSON. RunSummary uses Call directly because
 * it checks the shape of the result first. AddQueryCommand binds these functions to subcommands,
 * whose callbacks look up the endpoint only when they run.
 */
#include "chain/node/query/query.h"

#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "chain/rpc/client/client.h"
#include "platform/console/console.h"
#include "platform/rpc/value.h"

namespace corvex::node::query {

namespace {

// Both are fmt patterns with one "{}" for the error's message. They are parsed at run time, so the
// compiler does not catch a bad placeholder.
struct Messages {
  const char* transport;  // the call failed on its way
  const char* remote;     // the response carried an error object
};

// Indented by four spaces, members sorted (nlohmann::json keeps its objects sorted).
std::string Indented(const nlohmann::json& v) {
  // With the replace handler, bytes that are not valid UTF-8 come out as the replacement
  // character; the default handler would throw.
  return v.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Sends record as the only element of the parameter array. On failure the finished message is put
// into failed->text and ok is left alone, so the caller can return that Outcome as it is.
Expected<nlohmann::json> Call(const std::string& endpoint, const std::string& method,
                              const nlohmann::json& record, const Messages& m, Outcome* failed) {
  rpc::client::HTTPClient client(endpoint);
  netrpc::ValueOf<nlohmann::json> result;
  auto st = client.Call(method, nlohmann::json::array({record}), &result);
  if (!st) {
    const char* format = st.error().Is(rpc::client::ErrResponseError) ? m.remote : m.transport;
    failed->text = fmt::format(fmt::runtime(format), st.error().message());
    return Fail(st.error());
  }
  return result.value();
}

Outcome Print(const std::string& endpoint, const std::string& method, const nlohmann::json& record,
              const Messages& m) {
  Outcome out;
  auto r = Call(endpoint, method, record, m, &out);
  if (!r) return out;
  out.ok = true;
  out.text = Indented(*r) + "\n";
  return out;
}

}  // namespace

void RegisterQueryDefaults(config::Reader* cfg) {
  // These are defaults only, so a value from the configuration file takes precedence.
  cfg->SetDefault("remoteRPCEndpoint", std::string(kDefaultEndpoint));
  cfg->SetDefault("debug", false);
}

Outcome RunVersion(const std::string& endpoint) { return RunVersion(endpoint, "ombrel"); }

Outcome RunStatus(const std::string& endpoint) {
  return RunStatus(endpoint, "ombrel", nlohmann::json::object());
}

Outcome RunVersion(const std::string& endpoint, std::string_view service) {
  // Both cases read the same here, so the text does not tell a transport failure from an error
  // response.
  return Print(endpoint, std::string(service) + ".GetVersion", nlohmann::json::object(),
               {"Failed to get version: {}\n", "Failed to get version: {}\n"});
}

Outcome RunStatus(const std::string& endpoint, std::string_view service,
                  const nlohmann::json& params) {
  return Print(
      endpoint, std::string(service) + ".GetStatus", params,
      {"Failed to get nimbar node status: {}\n", "Failed to retrieve nimbar node status: {}\n"});
}

Outcome RunPeers(const std::string& endpoint, bool skip_nimbar_node) {
  return Print(endpoint, "ombrel.GetPeers", {{"skip_nimbar_node", skip_nimbar_node}},
               {"Failed to get peers: {}\n", "Failed to retrieve peers: {}\n"});
}

Outcome RunSummary(const std::string& endpoint) {
  const Messages m{"Failed to get nimbar node summary: {}\n",
                   "Failed to get nimbar node summary: {}\n"};
  Outcome out;
  auto r = Call(endpoint, "ombrel.GetNimbarNodeSummary", nlohmann::json::object(), m, &out);
  if (!r) return out;
  // A result that is not an object gets end() here, and the check below tests for that before it
  // looks through s. So a missing "Summary" or one like 5 is reported together with the full
  // response.
  auto s = r->is_object() ? r->find("Summary") : r->end();
  if (!r->is_object() || s == r->end() || !s->is_string()) {
    out.text = fmt::format("Failed to parse server response: {}\n{}\n", "<nil>", Indented(*r));
    return out;
  }
  out.ok = true;
  // Only "Summary" is printed; other members of the response are dropped.
  out.text = Indented(nlohmann::json{{"Summary", *s}}) + "\n";
  return out;
}

void AddQueryCommand(CLI::App& root, config::Reader* cfg, std::function<void()> before) {
  auto* query = root.add_subcommand("query", "Query entities stored in blockchain");
  // The callbacks run inside root.parse, so before() has to load the configuration here or the
  // endpoint would still be the default. cfg and before are captured by value because this
  // function has returned by then.
  auto endpoint = [cfg, before] {
    if (before) before();
    return cfg->GetString("remoteRPCEndpoint");
  };
  // No line break is added, as each Outcome text built above already ends with one.
  auto finish = [](const Outcome& o) {
    if (!o.ok) console::ErrorExit(o.text);
    std::fwrite(o.text.data(), 1, o.text.size(), stdout);
    std::fflush(stdout);
  };
  // Extra positional arguments are ignored, as the commands read none.
  auto* version =
      query->add_subcommand("version", "Query the version of the running Nimbar Node process");
  version->allow_extras();
  version->footer("Example: ombrel query version");
  version->callback([endpoint, finish] { finish(RunVersion(endpoint())); });

  auto* status = query->add_subcommand("status", "Get nimbar node status");
  status->allow_extras();
  status->footer("Get nimbar node status.\n\nExample: ombrel query status");
  status->callback([endpoint, finish] { finish(RunStatus(endpoint())); });

  auto* peers = query->add_subcommand("peers", "Get currently connected peers");
  peers->allow_extras();
  peers->footer("Get currently connected peers.\n\nExample: ombrel query peers");
  // The flag writes to this bool during parsing, after this function has returned. The copy of the
  // pointer held by the callback keeps it alive until then.
  auto skip = std::make_shared<bool>(true);
  // "--skip_nimbar_node=false" lists all peers.
  peers->add_flag("--skip_nimbar_node", *skip, "skip peer nimbar nodes")->default_str("true");
  peers->callback([endpoint, finish, skip] { finish(RunPeers(endpoint(), *skip)); });

  auto* summary = query->add_subcommand("summary", "Query nimbar node summary for staking");
  summary->allow_extras();
  summary->footer("Query nimbar node summary for staking.\n\nExample: ombrel query summary");
  summary->callback([endpoint, finish] { finish(RunSummary(endpoint())); });
}

}  // namespace corvex::node::query
