// The codec interfaces: how the dispatcher (Server) and the caller (CodecClient) read
// and write calls on a connection, whatever the wire form. A codec turns a Stream into
// requests and responses; JSON-RPC 2.0 is one.
//
// Server side, per connection: the server calls ReadRequestHeader and then
// ReadRequestBody from one reading thread, and WriteResponse from the call tasks, any
// number at once; the codec serialises its writes. Close is called once, after every
// response has been written.
//
// Client side: WriteRequest may be called by any thread (the codec serialises writes);
// ReadResponseHeader and ReadResponseBody come from the client's one reading thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/error/error.h"
#include "platform/net/errors.h"
#include "platform/rpc/value.h"

namespace corvex::netrpc {

// The end of a connection, as codecs report it when a stream ends between two values.
inline const Error& ErrEndOfStream = net::kErrEof;  // "EOF"

struct Request {
  std::string service_method;  // "service.method"
  uint64_t seq = 0;            // chosen by the codec (server) or the client
};

struct Response {
  std::string service_method;
  uint64_t seq = 0;
  std::string error;  // empty on success
};

class ServerCodec {
 public:
  virtual ~ServerCodec() = default;
  // Reads the next request's name and sequence number. A failure ends the connection.
  virtual Status ReadRequestHeader(Request* req) = 0;
  // Reads the request's parameters into `arg`; null when the call cannot be routed and
  // the body is to be skipped.
  virtual Status ReadRequestBody(Value* arg) = 0;
  // Writes the answer to a request. `reply` is null when there is none (a failure).
  virtual Status WriteResponse(const Response& resp, const Value* reply) = 0;
  virtual void Close() = 0;
};

class ClientCodec {
 public:
  virtual ~ClientCodec() = default;
  // `params` is null when the call has none.
  virtual Status WriteRequest(const Request& req, const nlohmann::json* params) = 0;
  virtual Status ReadResponseHeader(Response* resp) = 0;
  // Decodes the result into `reply`; null to skip it.
  virtual Status ReadResponseBody(Value* reply) = 0;
  virtual void Close() = 0;
};

}  // namespace corvex::netrpc
