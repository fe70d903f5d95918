// The batch call: each element of a batch is served as one request of an inner
// connection on the same server, so that a batch behaves exactly like its elements
// sent one by one, and the answers are gathered into one array.

#include "chain/rpc/jsonrpc2/server_codec.h"
#include "platform/rpc/pipe.h"
#include "platform/sync/chan.h"
#include "platform/sync/task_group.h"

namespace corvex::rpc::jsonrpc2 {

namespace {

// Replies on the inner connection are our own, so they are read without the bounds
// that guard requests from outside.
constexpr ReadLimits kTrustedLimits{size_t{1} << 40, 1 << 20};

Status Batch(const BatchArg& arg, BatchReply* reply) {
  const auto& elements = arg.elements;
  if (elements.empty()) return {};
  netrpc::Server* server = arg.server ? arg.server : &netrpc::DefaultServer();

  auto [client, inner] = netrpc::NewPipe();
  auto codec = std::make_shared<ServerCodec>(inner, server, arg.Context());
  // Without the threads it needs, the batch fails as a whole.
  if (auto st = server->Go([server, codec] { server->ServeCodec(*codec); }); !st) {
    client->Close();
    inner->Close();
    return st;
  }

  // One entry per element in order: false for an invalid element, true for a request
  // with an id whose answer is the next one to come out of the pipe.
  sync::Chan<bool> queue(elements.size());
  std::vector<std::string> out;
  out.reserve(elements.size());
  sync::TaskGroup collector;
  auto collecting = collector.Go([&, client = client] {
    ValueReader reader(client.get(), kTrustedLimits);
    while (auto answered = queue.Recv()) {
      std::string v;
      if (*answered && reader.Next(&v)) {
        out.push_back(std::move(v));
      } else {
        out.emplace_back(kInvalidRequestResponse);
      }
    }
  });
  if (!collecting) {
    client->Close();  // ends the inner connection
    return collecting;
  }

  Status result;
  for (const auto& el : elements) {
    auto req = ParseRequest(el);
    if (!req) {
      queue.Send(false);
      continue;
    }
    if (req->id) queue.Send(true);
    if (auto st = client->Write(el + "\n"); !st) {
      result = st;
      client->Close();  // the collector must not wait for answers that cannot come
      break;
    }
  }
  queue.Close();
  collector.Wait();
  client->Close();  // ends the inner connection
  reply->replies = std::move(out);
  return result;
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
