// CodecClient: the calling side of the dispatcher. It writes calls through a
// ClientCodec, numbers them, and hands each response to the call that waits for it;
// one thread of its own reads the responses.
//
//   netrpc::CodecClient client(std::move(codec));
//   netrpc::ValueOf<StatusReply> reply;
//   Status st = client.Call("ombrel.GetStatus", nlohmann::json::array(), &reply);
//
// When the connection ends, every pending call fails with the reading failure (an end
// of stream the client did not ask for is "unexpected EOF"), and later calls fail with
// ErrShutdown. A request that cannot be written ends the connection the same way: that
// call fails with the write's failure as an error of kind ErrShutdown (it never reached
// the other side, so a caller may make it again elsewhere), and later calls with
// ErrShutdown.
//
// Thread contract: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/error/error.h"
#include "platform/rpc/codec.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"

namespace corvex::netrpc {

extern const Error ErrShutdown;                                 // "connection is shut down"
inline const Error& ErrUnexpectedEof = net::kErrUnexpectedEof;  // "unexpected EOF"

// One call in flight. Wait() blocks until its answer (or the connection's end) is in.
class PendingCall {
 public:
  Status Wait();
  // The same, or ctx's error once ctx ends first; the call stays pending then, and its
  // answer, when it comes, still goes to the reply record the call shares.
  Status Wait(const sync::Context& ctx);
  bool Done() const;

 private:
  friend class CodecClient;
  void Finish(Status st);

  std::string method_;
  std::shared_ptr<Value> reply_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Status status_;
};

class CodecClient {
 public:
  explicit CodecClient(std::unique_ptr<ClientCodec> codec);
  // Closes the connection and waits for the reading thread.
  ~CodecClient();
  CodecClient(const CodecClient&) = delete;
  CodecClient& operator=(const CodecClient&) = delete;

  // Calls `method` and waits. `params` null (JSON null) means none. `reply` may be null
  // when the result is not wanted; it must stay alive until the call returns.
  Status Call(const std::string& method, const nlohmann::json& params, Value* reply);
  // Starts a call; the reply record is shared with the returned call.
  std::shared_ptr<PendingCall> Go(const std::string& method, const nlohmann::json& params,
                                  std::shared_ptr<Value> reply);
  // Closes the connection. Fails with ErrShutdown when it was already closed.
  Status Close();

  ClientCodec& codec() { return *codec_; }

 private:
  void ReadLoop();

  std::unique_ptr<ClientCodec> codec_;
  std::mutex send_mu_;  // orders numbering and writing
  std::mutex mu_;
  uint64_t next_seq_ = 0;
  std::map<uint64_t, std::shared_ptr<PendingCall>> pending_;
  bool closing_ = false;       // Close was called
  bool shutdown_ = false;      // the reading thread ended
  bool write_failed_ = false;  // a request could not be written: nothing more is
  sync::TaskGroup reader_;     // the read loop
};

}  // namespace corvex::netrpc
