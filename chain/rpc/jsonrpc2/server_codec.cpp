#include "chain/rpc/jsonrpc2/server_codec.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "chain/common/json_raw.h"

namespace corvex::rpc::jsonrpc2 {

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The error object of a failed call, from its error text.
std::string ErrorObject(const std::string& text) {
  // A text that is itself an error object (a method returned a jsonrpc2::Error, or the
  // codec failed a body) goes out as it is. Anything else that merely looks like one
  // would make the response invalid JSON, so it travels as a message instead.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}' && IsValidJson(text)) {
    return text;
  }
  int64_t code = StartsWith(text, "rpc: service/method request ill-formed") ||
                         StartsWith(text, "rpc: can't find service") ||
                         StartsWith(text, "rpc: can't find method")
                     ? kCodeMethodNotFound
                     : kCodeServerError;
  return NewError(code, text).Text();
}

}  // namespace

void RegisterBatchService(netrpc::Server& server);

ServerCodec::ServerCodec(std::shared_ptr<netrpc::Stream> stream, netrpc::Server* server, netrpc::CallContext ctx,
                         ReadLimits limits)
    : stream_(std::move(stream)),
      server_(server ? server : &netrpc::DefaultServer()),
      ctx_(std::move(ctx)),
      limits_(limits),
      reader_(stream_.get(), limits) {
  RegisterBatchService(*server_);
}

std::unique_ptr<ServerCodec> NewServerCodec(std::shared_ptr<netrpc::Stream> stream, netrpc::Server* server,
                                            netrpc::CallContext ctx) {
  return std::make_unique<ServerCodec>(std::move(stream), server, std::move(ctx));
}

Status ServerCodec::WriteText(std::string text) {
  text = EscapeHtml(std::move(text));
  text += '\n';
  std::lock_guard<std::mutex> lock(write_mu_);
  return stream_->Write(text);
}

Status ServerCodec::ReadRequestHeader(netrpc::Request* out) {
  req_ = ServerRequest{};
  std::string text;
  if (auto st = reader_.Next(&text); !st) {
    (void)WriteText(std::string(kParseErrorResponse));
    return st;
  }
  if (FirstChar(text) == '[') {
    req_.method = std::string(kBatchMethod);
    req_.params = std::move(text);
    req_.id = "null";
  } else {
    auto req = ParseRequest(text);
    if (!req) {
      (void)WriteText(std::string(kInvalidRequestResponse));
      return Fail(req.error());
    }
    req_ = std::move(*req);
  }
  out->service_method = req_.method;
  std::lock_guard<std::mutex> lock(seq_mu_);
  out->seq = ++seq_;
  ids_[out->seq] = req_.id;
  return {};
}

Status ServerCodec::ReadRequestBody(netrpc::Value* arg) {
  if (arg == nullptr) return {};
  if (WithContext* w = arg->context_target()) w->SetContext(ctx_);
  if (!req_.params) return {};
  const std::string& params = *req_.params;

  if (req_.method == kBatchMethod) {
    if (BatchArg* batch = arg->As<BatchArg>()) {
      batch->server = server_;
      if (FirstChar(params) != '[') {
        return NewError(kCodeInvalidParams, "json: cannot decode an object as a list of requests")
            .ToStatus();
      }
      auto elements = SplitArray(params, kMaxBatchElements);
      if (elements.empty() || elements.size() > kMaxBatchElements) {
        return ErrInvalidRequest().ToStatus();
      }
      for (auto el : elements) batch->elements.emplace_back(el);
      return {};
    }
  }

  nlohmann::json j;
  try {
    j = nlohmann::json::parse(params);
  } catch (const std::exception& e) {
    return NewError(kCodeInvalidParams, e.what()).ToStatus();
  }
  // Hex and decimal members decode from their strings as sent, escapes not interpreted.
  corvex::common::json_internal::RawStrings raw(params, j);
  corvex::common::json_internal::RawStringsScope raw_scope(&raw);
  // The positional form first: the first element fills the record; further elements are
  // ignored and an empty list leaves the record as it is.
  if (j.is_array()) {
    if (j.empty()) return {};
    if (arg->Decode(j[0])) return {};
  }
  // Then the named form.
  if (auto st = arg->Decode(j); !st) {
    return NewError(kCodeInvalidParams, st.error().message()).ToStatus();
  }
  return {};
}

Status ServerCodec::WriteResponse(const netrpc::Response& resp, const netrpc::Value* reply) {
  std::optional<std::string> id;
  {
    std::lock_guard<std::mutex> lock(seq_mu_);
    auto it = ids_.find(resp.seq);
    if (it == ids_.end()) return Fail(std::string("invalid sequence number in response"));
    id = std::move(it->second);
    ids_.erase(it);
  }

  if (resp.service_method == kBatchMethod && reply != nullptr) {
    if (const BatchReply* batch = reply->As<BatchReply>()) {
      if (batch->replies.empty()) return {};
      size_t n = 2;
      for (auto& r : batch->replies) n += r.size() + 1;
      std::string out;
      out.reserve(n);
      out += '[';
      for (size_t i = 0; i < batch->replies.size(); ++i) {
        if (i) out += ',';
        out += batch->replies[i];
      }
      out += ']';
      return WriteText(std::move(out));
    }
  }
  if (!id) return {};  // a notification is answered by nothing

  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":" + *id;
  if (!resp.error.empty()) {
    out += ",\"error\":" + ErrorObject(resp.error);
  } else if (reply == nullptr) {
    out += ",\"result\":null";
  } else if (auto text = reply->Text()) {
    out += ",\"result\":" + *text;  // the record's own text: its order, its number forms
  } else if (auto v = reply->Encode(); v) {
    out += ",\"result\":" + Dump(*v);
  } else {
    out += ",\"error\":" + NewError(kCodeInternalError, v.error().message()).Text();
  }
  out += '}';
  return WriteText(std::move(out));
}

void ServerCodec::Close() { stream_->Close(); }

}  // namespace corvex::rpc::jsonrpc2
