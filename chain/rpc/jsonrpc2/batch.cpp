// The batch call: each element of a batch is served as one request of its own on the same
// server, so that a batch behaves exactly like its elements sent one by one, and the
// answers are gathered into one array.
//
// The elements run one after another on the calling thread, each through a server codec
// over its own text: a batch costs no thread of its own, whatever its length, and its
// calls see the batch's context, so that they end with the request that carried them.
// The answer is bounded (kMaxBatchAnswerBytes): a batch whose answers would pass it is
// answered by the invalid-request error alone, and its remaining elements are not served.
// An element that is itself a batch call is invalid, so that one request cannot nest
// batches to multiply what it costs.

#include "chain/rpc/jsonrpc2/server_codec.h"
#include "chain/rpc/jsonrpc2/text_exchange.h"

namespace corvex::rpc::jsonrpc2 {

namespace {

// The answer of one valid element, without the codec's line end; nullopt when it wrote
// nothing (a notification).
std::optional<std::string> ServeElement(netrpc::Server* server, const netrpc::CallContext& ctx,
                                        std::string_view element) {
  std::string answer;
  auto stream = std::make_shared<TextExchange>(element, &answer);
  ServerCodec codec(stream, server, ctx);
  (void)server->ServeRequest(codec);
  if (!stream->written()) return std::nullopt;
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  return answer;
}

Status Batch(const BatchArg& arg, BatchReply* reply) {
  const auto& elements = arg.elements;
  if (elements.empty()) return {};
  netrpc::Server* server = arg.server ? arg.server : &netrpc::DefaultServer();
  const netrpc::CallContext& ctx = arg.Context();

  std::vector<std::string> out;
  size_t bytes = 2;  // the brackets
  auto add = [&](std::string answer) -> Status {
    bytes += answer.size() + 1;
    if (bytes > kMaxBatchAnswerBytes) return ErrInvalidRequest().ToStatus();
    out.push_back(std::move(answer));
    return {};
  };
  for (const auto& el : elements) {
    // The request that carried the batch has ended (its deadline, or the server's end):
    // what is left would be answered to nobody.
    if (ctx.context().Done()) return Fail(ctx.context().Err());
    auto req = ParseRequest(el);
    if (!req || req->method == kBatchMethod) {
      if (auto st = add(std::string(kInvalidRequestResponse)); !st) return st;
      continue;
    }
    auto answer = ServeElement(server, ctx, el);
    if (!answer) continue;
    if (auto st = add(std::move(*answer)); !st) return st;
  }
  reply->replies = std::move(out);
  return {};
}

}  // namespace

void RegisterBatchService(netrpc::Server& server) {
  static const std::string kName(kBatchService);
  if (server.HasService(kName)) return;
  netrpc::Service svc;
  svc.Method<BatchArg, BatchReply>("Batch", Batch);
  (void)server.Register(kName, std::move(svc));  // a second registration is ignored
}

}  // namespace corvex::rpc::jsonrpc2
