// ServerCodec: JSON-RPC 2.0 on the dispatcher's side, one per connection.
//
// It reads requests from the stream one JSON value at a time, single or batched, checks
// them against the request rules and hands the dispatcher the call name and a sequence
// number; it remembers each request's raw id under that number and writes the response
// with it. Responses go out whole, one JSON text and a line feed each, in the order the
// calls finish. A reply record that writes its own text (ToJsonText, platform/rpc/value.h)
// goes out as that text; any other as nlohmann writes it.
//
//   malformed JSON, end of stream  -> -32700 with id null; the connection ends
//   not a valid request object     -> -32600 with id null; the connection ends
//   "[]"                           -> -32600 with id null; the connection goes on
//   invalid batch element          -> the fixed -32600 response in its place
//   routing failure                -> -32601 with the dispatcher's text
//   parameters of the wrong shape  -> -32602 with the JSON reader's text
//   the method fails               -> its error object, or -32000 with its text
//
// A batch is served by the service "JSONRPC2" (method "Batch"), which the codec
// registers on its server: the elements are served one by one on the same server and
// the replies of those with an id are collected into one array. A batch of more than
// kMaxBatchElements elements, or whose answer would pass kMaxBatchAnswerBytes, is
// answered by -32600 with id null alone.
//
// Thread contract: as netrpc::ServerCodec. The server and the stream must outlive the codec.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chain/rpc/jsonrpc2/json_scan.h"
#include "chain/rpc/jsonrpc2/message.h"
#include "platform/rpc/call_context.h"
#include "platform/rpc/codec.h"
#include "platform/rpc/server.h"
#include "platform/rpc/stream.h"

namespace corvex::rpc::jsonrpc2 {

// The bounds of one batch: honest clients send a handful of calls at a time.
inline constexpr size_t kMaxBatchElements = 1000;
inline constexpr size_t kMaxBatchAnswerBytes = size_t{8} << 20;

// What an argument record that embeds Ctx receives: the call's context.
using Ctx = netrpc::Ctx;
using WithContext = netrpc::WithContext;

// The argument of the batch call.
struct BatchArg : Ctx {
  netrpc::Server* server = nullptr;
  std::vector<std::string> elements;  // raw texts
};
// Its reply: the collected responses, raw texts in array order.
struct BatchReply {
  std::vector<std::string> replies;
};

class ServerCodec : public netrpc::ServerCodec {
 public:
  // `server` null: the process's default server.
  ServerCodec(std::shared_ptr<netrpc::Stream> stream, netrpc::Server* server, netrpc::CallContext ctx = {},
              ReadLimits limits = {});
  ServerCodec(const ServerCodec&) = delete;
  ServerCodec& operator=(const ServerCodec&) = delete;

  Status ReadRequestHeader(netrpc::Request* req) override;
  Status ReadRequestBody(netrpc::Value* arg) override;
  Status WriteResponse(const netrpc::Response& resp, const netrpc::Value* reply) override;
  void Close() override;

  netrpc::Server* server() const { return server_; }

 private:
  Status WriteText(std::string text);

  std::shared_ptr<netrpc::Stream> stream_;
  netrpc::Server* server_;
  netrpc::CallContext ctx_;
  ReadLimits limits_;
  ValueReader reader_;
  ServerRequest req_;  // the request being read

  std::mutex write_mu_;
  std::mutex seq_mu_;
  uint64_t seq_ = 0;
  std::map<uint64_t, std::optional<std::string>> ids_;  // raw id by sequence number
};

std::unique_ptr<ServerCodec> NewServerCodec(std::shared_ptr<netrpc::Stream> stream,
                                            netrpc::Server* server = nullptr, netrpc::CallContext ctx = {});

// Registers the batch service on `server` unless it is there already.
void RegisterBatchService(netrpc::Server& server);

}  // namespace corvex::rpc::jsonrpc2
