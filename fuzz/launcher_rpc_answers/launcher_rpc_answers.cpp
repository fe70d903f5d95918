// The launcher's reading of the programs' RPC answers, over HTTP from a stub that answers
// every request with the input: Flarn's wallet answers as the key hand-off reads them
// (the JSON-RPC envelope, then the account address and the key file), and Ombrel's status
// as the hardware report reads its node address. Nothing may crash or throw; an address
// the hand-off accepts names a file in a key folder, so it is "0x" and 40 hex digits
// whatever came in, and a key file it gives back is one whole JSON value.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "chain/log/logger.h"
#include "chain/rpc/jsonrpc2/json_scan.h"
#include "launcher/hardware/hardware.h"
#include "launcher/supervision/command/log.h"
#include "launcher/supervision/key_handoff.h"
#include "launcher/supervision/rpc_call.h"
#include "platform/http/server.h"
#include "platform/net/tcp.h"
#include "platform/sync/task_group.h"

namespace {

using namespace corvex;

// An HTTP server on 127.0.0.1 whose every answer is 200 with the current body; made once.
struct Stub {
  Stub() {
    log::StandardLogger()->SetLevel(log::Level::kFatal);
    launcher::supervision::command::Logger().logger().SetLevel(log::Level::kFatal);
    server = std::make_unique<http::Server>(
        [this](http::Response& res, const http::Request&, const http::RequestInfo&) {
          std::lock_guard lock(mu);
          res.result(boost::beast::http::status::ok);
          res.set(boost::beast::http::field::content_type, "application/json");
          res.body() = body;
        });
    auto l = net::TcpListener::Listen({"127.0.0.1", 0});
    if (!l) __builtin_trap();
    port = (*l)->addr().port;
    listener = std::move(*l);
    if (!tasks.Go([this] { (void)server->Serve(std::move(listener)); })) __builtin_trap();
  }
  void Answer(std::string text) {
    std::lock_guard lock(mu);
    body = std::move(text);
  }

  std::mutex mu;
  std::string body;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<net::TcpListener> listener;
  uint16_t port = 0;
  sync::TaskGroup tasks;
};

// The stub, made on first use; it lives until the process ends, when its server's threads
// are joined (a thread never joined is a leak to the thread sanitizer).
Stub* TheStub() {
  static Stub* stub = [] {
    auto* s = new Stub();
    std::atexit([] {
      TheStub()->server->Stop();
      TheStub()->tasks.Wait();
    });
    return s;
  }();
  return stub;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace launcher::supervision;
  Stub* stub = TheStub();
  stub->Answer(std::string(reinterpret_cast<const char*>(data), size));

  RpcClient flarn("http://127.0.0.1:" + std::to_string(stub->port) + "/rpc");
  std::string result;
  if (CallRPC(flarn, &result, "corvex.WalletGetAccount",
              nlohmann::json::array({nlohmann::json(WalletGetAccountArgs{})}))) {
    if (!rpc::jsonrpc2::IsValidJson(result)) abort();
    if (auto address = AccountAddressOf(result)) {
      if (!IsAccountAddress(*address) || address->find('/') != std::string::npos) abort();
    }
    if (auto key = KeystoreOf(result)) {
      if (!rpc::jsonrpc2::IsValidJson(*key)) abort();
    }
  }
  (void)launcher::hardware::GetAddress(stub->port);
  return 0;
}
