// The calling side of JSON-RPC 2.0 over a stream connection.
//
// ClientCodec writes each call as {"jsonrpc":"2.0","method":...,"params":...,"id":n}
// and a line feed, and reads responses by the response rules. A response that breaks
// them fails with -32603 "bad response: " and its raw text; a response with a null id
// carries an error for the whole connection, which fails every pending call.
//
// Client is the dispatcher's caller over such a codec, plus Notify.
//
//   auto client = jsonrpc2::NewClient(stream);
//   netrpc::ValueOf<Status> reply;
//   Status st = client->Call("ombrel.GetStatus", nlohmann::json::array(), &reply);
//
// A call that fails on the server returns an error whose text is the error object's
// JSON (ParseError gives the object back).
//
// Thread contract: Client's methods may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "chain/rpc/jsonrpc2/error.h"
#include "chain/rpc/jsonrpc2/json_scan.h"
#include "platform/rpc/client.h"
#include "platform/rpc/codec.h"
#include "platform/rpc/stream.h"

namespace corvex::rpc::jsonrpc2 {

class ClientCodec : public netrpc::ClientCodec {
 public:
  explicit ClientCodec(std::shared_ptr<netrpc::Stream> stream, ReadLimits limits = {});

  // params: null pointer for none; otherwise an array or an object (JSON null is none
  // as well). Other kinds fail with -32603.
  Status WriteRequest(const netrpc::Request& req, const nlohmann::json* params) override;
  // A request without an id, answered by nothing.
  Status WriteNotification(const std::string& method, const nlohmann::json* params);
  Status ReadResponseHeader(netrpc::Response* resp) override;
  Status ReadResponseBody(netrpc::Value* reply) override;
  void Close() override;

 private:
  Status Write(const std::string& method, const nlohmann::json* params, std::optional<uint64_t> id);

  std::shared_ptr<netrpc::Stream> stream_;
  ValueReader reader_;
  std::optional<std::string> result_;  // of the last response read
  std::mutex write_mu_;
  std::mutex mu_;
  std::map<uint64_t, std::string> pending_;  // call name by call number
};

class Client {
 public:
  explicit Client(std::shared_ptr<netrpc::Stream> stream);

  Status Call(const std::string& method, const nlohmann::json& params, netrpc::Value* reply) {
    return client_.Call(method, params, reply);
  }
  template <class R>
  Expected<R> Call(const std::string& method, const nlohmann::json& params) {
    netrpc::ValueOf<R> reply;
    if (auto st = Call(method, params, &reply); !st) return Fail(st.error());
    return std::move(reply.value());
  }
  std::shared_ptr<netrpc::PendingCall> Go(const std::string& method, const nlohmann::json& params,
                                  std::shared_ptr<netrpc::Value> reply) {
    return client_.Go(method, params, std::move(reply));
  }
  Status Notify(const std::string& method, const nlohmann::json& params);
  Status Close() { return client_.Close(); }

 private:
  ClientCodec* codec_;  // owned by client_
  netrpc::CodecClient client_;
};

std::unique_ptr<Client> NewClient(std::shared_ptr<netrpc::Stream> stream);

}  // namespace corvex::rpc::jsonrpc2
