/*
 * Turns one JSON-RPC call into text for the terminal. The Run functions choose a method, a
 * parameter record and a pair of failure texts; Call sends the request and reads the body with
 * KeepNumberText, which stores numbers as binary values, and Indent later writes those bytes back
 * unquoted. The two must change together, since a plain JSON dump would not print such a value as
 * a number. Failures travel as an Outcome with ok false, and only the command callbacks turn one
 * into an exit.
 */
#include "shell/query.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chain/rpc/client/client.h"
#include "platform/console/console.h"
#include "shell/command_line.h"

namespace corvex::shell {

namespace {

// Both texts are fmt formats with one {} that takes the error message.
struct Messages {
  const char* transport;  // the call failed on its way
  const char* remote;     // the response carried an error object
};

// A response read with every number kept as the text it came in (1.50 stays 1.50, an
// integer of 30 digits keeps them all), held as a binary value: a kind that JSON text
// never produces, so no string can pass for a number.
class KeepNumberText : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
  // With false the base parser reports a syntax error by returning false instead of throwing.
  explicit KeepNumberText(nlohmann::json& root) : Base(root, false) {}

  // Only a text with a minus sign comes here (others are unsigned), so a zero was "-0".
  bool number_integer(number_integer_t v) { return Text(v == 0 ? "-0" : std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) { return Text(std::to_string(v)); }
  // Integers outside 64 bits also arrive here, so the token is kept and the rounded double
  // ignored: 1e3 stays 1e3.
  bool number_float(number_float_t, const string_t& text) { return Text(text); }
  // The printing below recurses, so the nesting is bounded here.
  bool start_object(std::size_t n) { return ++depth_ <= kMaxNesting && Base::start_object(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) { return ++depth_ <= kMaxNesting && Base::start_array(n); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

  static constexpr int kMaxNesting = 512;

 private:
  // Objects and arrays count together: level 512 is accepted, level 513 returns false, which stops
  // the parse.
  int depth_ = 0;
  bool Text(const std::string& text) {
    binary_t b(std::vector<std::uint8_t>(text.begin(), text.end()));
    return Base::binary(b);
  }
};

// The "result" of a response body, numbers as text (above); null when it has none.
Expected<nlohmann::json> ResultOf(const std::string& body) {
  nlohmann::json doc;
  KeepNumberText reader(doc);
  if (!nlohmann::json::sax_parse(body, &reader) || !doc.is_object()) {
    return Fail(fmt::format("rpc client: the response nests deeper than {} levels",
                            KeepNumberText::kMaxNesting));
  }
  // A missing result is no failure here: Print shows it as null with ok true, while RunSummary
  // rejects it because null is no object.
  auto r = doc.find("result");
  return r == doc.end() ? nlohmann::json() : *r;
}

// Appends v at the current position, with no leading spaces and no line feed after it; the caller
// supplies both. depth is the level of the closing bracket: at depth 1 the members get 8 spaces
// and the bracket 4.
void Indent(const nlohmann::json& v, int depth, std::string* out) {
  const auto pad = [out](int d) { out->append(static_cast<size_t>(4 * d), ' '); };
  const auto text = [](const nlohmann::json& x) {
    // Invalid UTF-8 becomes the replacement character; the default handler would throw.
    return x.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  if (v.is_binary()) {
    // A number's stored text goes out byte for byte; dump would write a binary value as an object
    // listing its bytes.
    out->append(v.get_binary().begin(), v.get_binary().end());
  } else if ((v.is_object() || v.is_array()) && !v.empty()) {
    // Empty containers do not come here; dump writes them as {} or [] on one line.
    const bool object = v.is_object();
    out->append(object ? "{\n" : "[\n");
    size_t left = v.size();
    for (auto it = v.begin(); it != v.end(); ++it) {
      pad(depth + 1);
      if (object) out->append(text(it.key()) + ": ");
      Indent(*it, depth + 1, out);
      // For two members left goes from 2 to 1 to 0: a comma after the first, none after the last.
      out->append(--left ? ",\n" : "\n");
    }
    pad(depth);
    out->push_back(object ? '}' : ']');
  } else {
    out->append(text(v));
  }
}

// Indented by four spaces, members sorted (nlohmann::json keeps its objects sorted).
std::string Indented(const nlohmann::json& v) {
  std::string out;
  Indent(v, 0, &out);
  return out;
}

// On failure fills failed->text and leaves its ok as it was, false by default; on success failed
// is untouched.
Expected<nlohmann::json> Call(const std::string& endpoint, const std::string& method,
                              const nlohmann::json& record, const Messages& m, Outcome* failed) {
  rpc::client::HTTPClient client(endpoint);
  auto body = client.CallForBody(method, nlohmann::json::array({record}));
  if (!body) {
    // An error object sent by the service gets the remote text; other failures, such as a refused
    // connection, get the transport text.
    const char* format = body.error().Is(rpc::client::ErrResponseError) ? m.remote : m.transport;
    failed->text = fmt::format(fmt::runtime(format), body.error().message());
    return Fail(body.error());
  }
  auto result = ResultOf(*body);
  if (!result) failed->text = fmt::format(fmt::runtime(m.transport), result.error().message());
  return result;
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
  cfg->SetDefault("remoteRPCEndpoint", std::string(kDefaultEndpoint));
  cfg->SetDefault("debug", false);
}

Outcome RunVersion(const std::string& endpoint) { return RunVersion(endpoint, "ombrel"); }

Outcome RunStatus(const std::string& endpoint) {
  return RunStatus(endpoint, "ombrel", nlohmann::json::object());
}

Outcome RunVersion(const std::string& endpoint, std::string_view service) {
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
  // When the result is no object, s is only a placeholder: is_object is tested first below, so s
  // is not dereferenced.
  auto s = r->is_object() ? r->find("Summary") : r->end();
  if (!r->is_object() || s == r->end() || !s->is_string()) {
    out.text = fmt::format("Failed to parse server response: {}\n{}\n", "<nil>", Indented(*r));
    return out;
  }
  out.ok = true;
  // A fresh object drops the other members of the reply.
  out.text = Indented(nlohmann::json{{"Summary", *s}}) + "\n";
  return out;
}

void AddQueryCommand(CLI::App& root, config::Reader* cfg, std::function<void()> before) {
  auto* query = root.add_subcommand("query", "Query entities stored in blockchain");
  // Called when a sub-command runs, not when it is added. before has to come ahead of the read, or
  // a configuration it loads would not affect the endpoint.
  auto endpoint = [cfg, before] {
    if (before) before();
    return cfg->GetString("remoteRPCEndpoint");
  };
  auto finish = [](const Outcome& o) {
    if (!o.ok) console::ErrorExit(o.text);
    std::fwrite(o.text.data(), 1, o.text.size(), stdout);
    std::fflush(stdout);
  };
  // Extra positional arguments are ignored, as the commands read none.
  auto* version =
      query->add_subcommand("version", "Query the version of the running Nimbar Node process");
  IgnorePositionalArguments(version);
  version->footer("Example: ombrel query version");
  version->callback([endpoint, finish] { finish(RunVersion(endpoint())); });

  auto* status = query->add_subcommand("status", "Get nimbar node status");
  IgnorePositionalArguments(status);
  status->footer("Get nimbar node status.\n\nExample: ombrel query status");
  status->callback([endpoint, finish] { finish(RunStatus(endpoint())); });

  auto* peers = query->add_subcommand("peers", "Get currently connected peers");
  IgnorePositionalArguments(peers);
  peers->footer("Get currently connected peers.\n\nExample: ombrel query peers");
  // Shared with the callback because the flag writes through a reference during the parse, after
  // this function has returned. It starts at true and stays so when the flag is absent.
  auto skip = std::make_shared<bool>(true);
  // "--skip_nimbar_node=false" lists all peers.
  peers->add_flag("--skip_nimbar_node", *skip, "skip peer nimbar nodes")->default_str("true");
  peers->callback([endpoint, finish, skip] { finish(RunPeers(endpoint(), *skip)); });

  auto* summary = query->add_subcommand("summary", "Query nimbar node summary for staking");
  IgnorePositionalArguments(summary);
  summary->footer("Query nimbar node summary for staking.\n\nExample: ombrel query summary");
  summary->callback([endpoint, finish] { finish(RunSummary(endpoint())); });
}

}  // namespace corvex::shell
