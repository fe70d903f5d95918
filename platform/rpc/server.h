// Server: the request/reply dispatcher. Services are registered under a name; a call
// named "service.method" reaches the method of that service. The server reads calls
// from a connection through a ServerCodec, decodes each call's argument record, runs the
// method in a task of its own and writes its reply record or its error text back
// through the codec.
//
//   netrpc::Service svc;
//   svc.Method<StatusArgs, StatusReply>("GetStatus",
//       [&](const StatusArgs& a, StatusReply* r) -> Status { ... });
//   server.Register("ombrel", std::move(svc));
//   server.ServeCodec(codec);   // until the connection ends
//
// The calls of a connection run in tasks of the server's own, or, when ServeCodec is given
// a CallRunner, wherever that runner puts them (a bounded work queue); a call the runner
// refuses is answered with kErrBusy's text.
//
// Routing failures answer with these texts, which codecs may recognise:
//   "rpc: service/method request ill-formed: " + name   (no dot in the name)
//   "rpc: can't find service " + name
//   "rpc: can't find method " + name
//
// Thread contract: every method may be called from any thread. Register services before
// serving. The destructor waits for every task the server started.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/error/error.h"
#include "platform/rpc/codec.h"
#include "platform/rpc/value.h"
#include "platform/sync/task_group.h"

namespace corvex::netrpc {

// A service: a set of named methods, each taking an argument record and filling a
// reply record.
class Service {
 public:
  struct Entry {
    std::function<std::unique_ptr<Value>()> new_arg;
    std::function<std::unique_ptr<Value>()> new_reply;
    std::function<Status(Value& arg, Value& reply)> call;
  };

  // fn: Status(const A& arg, R* reply). A and R are default-constructible records that
  // convert to and from nlohmann::json.
  template <class A, class R, class F>
  Service& Method(std::string name, F fn) {
    methods_[std::move(name)] = {[] { return std::make_unique<ValueOf<A>>(); },
                                 [] { return std::make_unique<ValueOf<R>>(); },
                                 [fn = std::move(fn)](Value& arg, Value& reply) -> Status {
                                   return fn(*arg.As<A>(), reply.As<R>());
                                 }};
    return *this;
  }

  const Entry* Find(const std::string& name) const {
    auto it = methods_.find(name);
    return it == methods_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Entry> methods_;
};

// The answer to a call that its runner refused.
extern const Error kErrBusy;  // "rpc: too many calls in progress"

// Takes one call to run; false when it refuses it, dropping the call unrun (a call dropped
// unrun, now or later, is answered with kErrBusy).
using CallRunner = std::function<bool(std::function<void()> call)>;

class Server {
 public:
  // Calls a connection may have running at once; reading waits while they are busy,
  // so a flood of requests cannot start unbounded tasks.
  static constexpr int kMaxCallsPerConnection = 128;

  Server() = default;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Fails with "rpc: service already defined: " + name when the name is taken.
  Status Register(const std::string& name, Service service);
  bool HasService(const std::string& name);

  // Serves the connection until a request header cannot be read, then waits for the
  // calls still running and closes the codec. The calls run on `run` when it is given.
  void ServeCodec(ServerCodec& codec, const CallRunner& run = {});
  // Serves exactly one request, running its method on this thread. Returns the failure
  // to read it, if any; the codec is not closed.
  Status ServeRequest(ServerCodec& codec);

  // Runs fn in a task of its own that the server waits for when it goes. Codecs use it
  // for the tasks they need beside a connection (the inner server of a batch). An error
  // of kind sync::kErrThreadStart when no thread can be had; fn is then dropped unrun.
  [[nodiscard]] Status Go(std::function<void()> fn);
  // Blocks until every task started by Go or ServeCodec has ended. A process that exits
  // while such a task runs would tear down what the task still uses.
  void WaitTasks() { tasks_.Wait(); }

 private:
  struct Routed;
  struct ConnCalls;
  struct Handed;
  // Reads one request. `keep_reading` is false when the header failed.
  Status ReadRequest(ServerCodec& codec, Request* req, Routed* routed, bool* keep_reading);
  static void Call(ServerCodec& codec, const Request& req, Routed& routed);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Service>> services_;
  sync::TaskGroup tasks_;
};

// The process-wide server that codecs use when none is given.
Server& DefaultServer();

}  // namespace corvex::netrpc
