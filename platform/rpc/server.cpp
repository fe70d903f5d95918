#include "platform/rpc/server.h"

#include <semaphore>

namespace corvex::netrpc {

const Error kErrBusy("rpc: too many calls in progress");

struct Server::Routed {
  const Service::Entry* method = nullptr;
  std::shared_ptr<const Service> service;  // keeps `method` alive
  std::unique_ptr<Value> arg;
  std::unique_ptr<Value> reply;
};

Server::~Server() { tasks_.Wait(); }

Status Server::Register(const std::string& name, Service service) {
  std::lock_guard<std::mutex> lock(mu_);
  if (services_.count(name)) return Fail("rpc: service already defined: " + name);
  services_[name] = std::make_shared<const Service>(std::move(service));
  return {};
}

bool Server::HasService(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  return services_.count(name) > 0;
}

Status Server::Go(std::function<void()> fn) { return tasks_.Go(std::move(fn)); }

Status Server::ReadRequest(ServerCodec& codec, Request* req, Routed* routed, bool* keep_reading) {
  *keep_reading = false;
  if (auto st = codec.ReadRequestHeader(req); !st) return st;
  *keep_reading = true;

  const std::string& name = req->service_method;
  Error route;
  auto dot = name.rfind('.');
  if (dot == std::string::npos) {
    route = Error("rpc: service/method request ill-formed: " + name);
  } else {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = services_.find(name.substr(0, dot));
    if (it == services_.end()) {
      route = Error("rpc: can't find service " + name);
    } else {
      routed->method = it->second->Find(name.substr(dot + 1));
      if (routed->method) {
        routed->service = it->second;
      } else {
        route = Error("rpc: can't find method " + name);
      }
    }
  }
  if (route) {
    (void)codec.ReadRequestBody(nullptr);  // skip the body; the routing failure is the answer
    return Fail(route);
  }
  routed->arg = routed->method->new_arg();
  if (auto st = codec.ReadRequestBody(routed->arg.get()); !st) return st;
  routed->reply = routed->method->new_reply();
  return {};
}

void Server::Call(ServerCodec& codec, const Request& req, Routed& routed) {
  Status st = routed.method->call(*routed.arg, *routed.reply);
  Response resp{req.service_method, req.seq, st ? std::string() : st.error().message()};
  // A failed call sends no reply record, only its error text.
  (void)codec.WriteResponse(resp, st ? routed.reply.get() : nullptr);
}

// What a connection's loop shares with its calls, which may still be leaving when the loop
// returns.
struct Server::ConnCalls {
  sync::WaitGroup calls;
  std::counting_semaphore<kMaxCallsPerConnection> slots{kMaxCallsPerConnection};
};

// One call on its way to a task: whether it runs or is dropped unrun (refused by the
// runner, or discarded by a queue that stopped), its slot is let go when it goes, and a
// call that never ran is answered with kErrBusy.
struct Server::Handed {
  Handed(ServerCodec& c, std::shared_ptr<ConnCalls> k, Request r, std::shared_ptr<Routed> rt)
      : codec(c), conn(std::move(k)), req(std::move(r)), routed(std::move(rt)) {}
  ~Handed() {
    if (!ran) {
      (void)codec.WriteResponse(Response{req.service_method, req.seq, kErrBusy.message()}, nullptr);
    }
    conn->slots.release();
    conn->calls.Done();
  }
  ServerCodec& codec;
  std::shared_ptr<ConnCalls> conn;
  Request req;
  std::shared_ptr<Routed> routed;
  bool ran = false;
};

void Server::ServeCodec(ServerCodec& codec, const CallRunner& run) {
  auto conn = std::make_shared<ConnCalls>();
  for (;;) {
    Request req;
    auto routed = std::make_shared<Routed>();
    bool keep_reading = false;
    Status st = ReadRequest(codec, &req, routed.get(), &keep_reading);
    if (!st) {
      if (!keep_reading) break;
      Response resp{req.service_method, req.seq, st.error().message()};
      (void)codec.WriteResponse(resp, nullptr);
      continue;
    }
    conn->slots.acquire();
    conn->calls.Add(1);
    auto handed = std::make_shared<Handed>(codec, conn, std::move(req), std::move(routed));
    auto call = [handed] {
      handed->ran = true;
      Call(handed->codec, handed->req, *handed->routed);
    };
    handed.reset();  // the call holds it now
    // Refused (no thread, or the runner's bounds): the call is dropped unrun, and so
    // answered; the connection goes on with the next.
    if (!run) {
      (void)tasks_.Go(std::move(call));
    } else {
      (void)run(std::move(call));
    }
  }
  conn->calls.Wait();
  codec.Close();
}

Status Server::ServeRequest(ServerCodec& codec) {
  Request req;
  Routed routed;
  bool keep_reading = false;
  Status st = ReadRequest(codec, &req, &routed, &keep_reading);
  if (!st) {
    if (keep_reading) {
      Response resp{req.service_method, req.seq, st.error().message()};
      (void)codec.WriteResponse(resp, nullptr);
    }
    return st;
  }
  Call(codec, req, routed);
  return {};
}

Server& DefaultServer() {
  static Server* server = new Server();  // never destroyed: tasks may still run at exit
  return *server;
}

}  // namespace corvex::netrpc
