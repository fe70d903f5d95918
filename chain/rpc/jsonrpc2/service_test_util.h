// A small service for the codec's tests and benchmark: "ombrel.Echo" and friends.
// Test code only.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "chain/rpc/jsonrpc2/error.h"
#include "chain/rpc/jsonrpc2/http_handler.h"
#include "platform/rpc/server.h"

namespace corvex::rpc::jsonrpc2::testsvc {

// A request text: params and id are JSON texts, left out when empty.
inline std::string Call(const std::string& params, const std::string& id = "1",
                        const std::string& method = "ombrel.Echo") {
  std::string s = R"({"jsonrpc":"2.0","method":")" + method + "\"";
  if (!params.empty()) s += ",\"params\":" + params;
  if (!id.empty()) s += ",\"id\":" + id;
  return s + "}";
}

// A record as the wire sees it: an object; known members must have the right type,
// unknown members are ignored.
struct EchoArgs : netrpc::Ctx {
  bool skip_nimbar_node = false;
  std::string text;
  int64_t delay_ms = 0;
};
inline void from_json(const nlohmann::json& j, EchoArgs& a) {
  if (!j.is_object()) {
    throw nlohmann::json::type_error::create(
        302, std::string("type must be object, but is ") + j.type_name(), &j);
  }
  if (j.contains("skip_nimbar_node")) j.at("skip_nimbar_node").get_to(a.skip_nimbar_node);
  if (j.contains("text")) j.at("text").get_to(a.text);
  if (j.contains("delay_ms")) j.at("delay_ms").get_to(a.delay_ms);
}

struct EchoReply {
  bool skip_nimbar_node = false;
  std::string text;
  std::string remote;  // the HTTP peer, when the call came over HTTP
};
inline void to_json(nlohmann::json& j, const EchoReply& r) {
  j = nlohmann::json{{"skip_nimbar_node", r.skip_nimbar_node}, {"text", r.text}};
  if (!r.remote.empty()) j["remote"] = r.remote;
}
inline void from_json(const nlohmann::json& j, EchoReply& r) {
  j.at("skip_nimbar_node").get_to(r.skip_nimbar_node);
  j.at("text").get_to(r.text);
  if (j.contains("remote")) j.at("remote").get_to(r.remote);
}

// A reply record that writes its own text: members out of alphabetical order, numbers in
// forms a double does not keep.
struct OwnTextReply {};
inline std::string ToJsonText(const OwnTextReply&) {
  return R"({"b":1.50,"a":123456789012345678901234567890})";
}

// Registers "ombrel" with:
//   Echo(EchoArgs) -> EchoReply, after delay_ms
//   Remote -> EchoReply with the HTTP peer's address, when the call came over HTTP
//   Fail -> the plain error text "wallet is locked" (-32000)
//   FailCoded -> the JSON-RPC error {-32010, "insufficient funds", data {"need": 5}}
//   FailBraces -> the text "{not json}", which only looks like an error object
//   OwnText -> the text of OwnTextReply, as it stands
inline void RegisterEcho(netrpc::Server& server) {
  netrpc::Service svc;
  svc.Method<EchoArgs, EchoReply>("Echo", [](const EchoArgs& a, EchoReply* r) -> Status {
    if (a.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
    r->skip_nimbar_node = a.skip_nimbar_node;
    r->text = a.text;
    return {};
  });
  svc.Method<EchoArgs, EchoReply>("Remote", [](const EchoArgs& a, EchoReply* r) -> Status {
    if (auto http = HttpRequestFromContext(a.Context())) r->remote = http->remote_address;
    return {};
  });
  svc.Method<EchoArgs, EchoReply>("Fail", [](const EchoArgs&, EchoReply*) -> Status {
    return Fail(std::string("wallet is locked"));
  });
  svc.Method<EchoArgs, EchoReply>("FailCoded", [](const EchoArgs&, EchoReply*) -> Status {
    Error e = NewError(-32010, "insufficient funds");
    e.Data = {{"need", 5}};
    return e.ToStatus();
  });
  svc.Method<EchoArgs, EchoReply>("FailBraces", [](const EchoArgs&, EchoReply*) -> Status {
    return Fail(std::string("{not json}"));
  });
  svc.Method<EchoArgs, OwnTextReply>("OwnText",
                                     [](const EchoArgs&, OwnTextReply*) -> Status { return {}; });
  (void)server.Register("ombrel", std::move(svc));
}

}  // namespace corvex::rpc::jsonrpc2::testsvc
