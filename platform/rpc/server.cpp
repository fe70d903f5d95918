#include "platform/rpc/server.h"

#include <semaphore>

namespace corvex::netrpc {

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

void Server::ServeCodec(ServerCodec& codec) {
  // Shared with the call tasks, which may still be leaving when this returns.
  struct Conn {
    sync::WaitGroup calls;
    std::counting_semaphore<kMaxCallsPerConnection> slots{kMaxCallsPerConnection};
  };
  auto conn = std::make_shared<Conn>();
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
    auto started = tasks_.Go([&codec, conn, req, routed] {
      Call(codec, req, *routed);
      conn->slots.release();
      conn->calls.Done();
    });
    if (!started) {
      // No thread for the call: it fails, and the connection goes on with the next.
      conn->slots.release();
      conn->calls.Done();
      Response resp{req.service_method, req.seq, started.error().message()};
      (void)codec.WriteResponse(resp, nullptr);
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
