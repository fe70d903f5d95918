/*
 * Turns outgoing calls into one-line JSON-RPC 2.0 texts on a stream, and the texts that come back
 * into response headers and bodies. Requests and notifications share Write, where write_mu_ covers
 * the stream write; pending_, under mu_, links a call number to its method name until the response
 * arrives. ReadResponseHeader leaves the result text in result_ for ReadResponseBody, so each body
 * must be read before the next header, with no two reads at once.
 */
#include "chain/rpc/jsonrpc2/client.h"

#include "chain/common/json_raw.h"
#include "chain/rpc/jsonrpc2/message.h"

namespace corvex::rpc::jsonrpc2 {

namespace {

// The library's type_name() says "number" for every numeric kind; the cases here tell them apart,
// so params of 5 are refused with "not int".
const char* KindName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::number_integer:
      return "int";
    case nlohmann::json::value_t::number_unsigned:
      return "uint";
    case nlohmann::json::value_t::number_float:
      return "float";
    case nlohmann::json::value_t::binary:
      return "binary";
    default:
      return j.type_name();
  }
}

}  // namespace

// stream_ is declared before reader_, so it is already set when reader_ takes the raw pointer from
// it.
ClientCodec::ClientCodec(std::shared_ptr<netrpc::Stream> stream, ReadLimits limits)
    : stream_(std::move(stream)), reader_(stream_.get(), limits) {}

Status ClientCodec::Write(const std::string& method, const nlohmann::json* params,
                          std::optional<uint64_t> id) {
  // A JSON null leaves the "params" member out altogether; it is not sent as null.
  if (params && params->is_null()) params = nullptr;
  if (params && !params->is_array() && !params->is_object()) {
    return NewError(
               kCodeInternalError,
               std::string("jsonrpc2: params must be a list or a record, not ") + KindName(*params))
        .ToStatus();
  }
  // Put together by hand to fix the member order, which nlohmann::json would sort by name.
  std::string out = "{\"jsonrpc\":\"2.0\",\"method\":" + Quote(method);
  if (params) out += ",\"params\":" + Dump(*params);
  if (id) out += ",\"id\":" + std::to_string(*id);
  out += "}";
  out = EscapeHtml(std::move(out));
  out += '\n';
  // The line is built before the lock is taken, and goes out in one Write under it, so lines from
  // several threads do not mix.
  std::lock_guard<std::mutex> lock(write_mu_);
  if (auto st = stream_->Write(out); !st) {
    return NewError(kCodeInternalError, st.error().message()).ToStatus();
  }
  return {};
}

Status ClientCodec::WriteRequest(const netrpc::Request& req, const nlohmann::json* params) {
  {
    // The name is stored before the write, because the answer may be read on another thread before
    // Write returns.
    std::lock_guard<std::mutex> lock(mu_);
    pending_[req.seq] = req.service_method;
  }
  Status st = Write(req.service_method, params, req.seq);
  // A request that failed to go out gets no answer to remove its entry, so it is removed here.
  if (!st) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.erase(req.seq);
  }
  return st;
}

Status ClientCodec::WriteNotification(const std::string& method, const nlohmann::json* params) {
  return Write(method, params, std::nullopt);
}

Status ClientCodec::ReadResponseHeader(netrpc::Response* out) {
  // Drops the previous result first, so that a failed read leaves no old body to decode.
  result_.reset();
  std::string text;
  if (auto st = reader_.Next(&text); !st) {
    // Passed on as it is, so that callers can still test for it with Is; the wrapping below keeps
    // only the message text.
    if (st.error().Is(netrpc::ErrEndOfStream)) return st;
    return NewError(kCodeInternalError, st.error().message()).ToStatus();
  }
  auto resp = ParseResponse(text);
  if (!resp) return NewError(kCodeInternalError, resp.error().message()).ToStatus();
  if (!resp->id) return resp->error->ToStatus();  // meant for the whole connection

  out->seq = *resp->id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An unknown id is no error here: seq is set and service_method stays as the caller had it.
    auto it = pending_.find(*resp->id);
    if (it != pending_.end()) {
      out->service_method = std::move(it->second);
      pending_.erase(it);
    }
  }
  out->error = resp->error ? resp->error->Text() : std::string();
  result_ = std::move(resp->result);
  return {};
}

Status ClientCodec::ReadResponseBody(netrpc::Value* reply) {
  // A null reply discards the result; an error response has none to decode.
  if (reply == nullptr || !result_) return {};
  Status st;
  try {
    nlohmann::json j = nlohmann::json::parse(*result_);
    // Hex and decimal members decode from their strings as sent, escapes not interpreted.
    corvex::common::json_internal::RawStrings raw(*result_, j);
    corvex::common::json_internal::RawStringsScope raw_scope(&raw);
    st = reply->Decode(j);
  } catch (const std::exception& e) {
    st = Fail(std::string(e.what()));
  }
  if (!st) {
    // The decode failure is the message; a second error object travels in data.
    Error e = NewError(kCodeInternalError, st.error().message());
    Error other = NewError(kCodeInternalError, "some other Call failed to unmarshal Reply");
    e.Data = nlohmann::json{{"code", other.Code}, {"message", other.Message}};
    return e.ToStatus();
  }
  return {};
}

void ClientCodec::Close() { stream_->Close(); }

// client_ owns and deletes the codec; codec_ is a plain pointer kept for Notify, and must stay
// declared before client_, whose initializer reads it.
Client::Client(std::shared_ptr<netrpc::Stream> stream)
    : codec_(new ClientCodec(std::move(stream))),
      client_(std::unique_ptr<netrpc::ClientCodec>(codec_)) {}

Status Client::Notify(const std::string& method, const nlohmann::json& params) {
  return codec_->WriteNotification(method, &params);
}

std::unique_ptr<Client> NewClient(std::shared_ptr<netrpc::Stream> stream) {
  return std::make_unique<Client>(std::move(stream));
}

}  // namespace corvex::rpc::jsonrpc2
