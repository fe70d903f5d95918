// Node: the launcher's program assembly, the supervisor (supervisor.h) and the
// launcher's JSON-RPC server, kept alive until an interrupt.
//
// NewNode keeps the supervisor and, when rpc.enabled is set, builds the JSON-RPC server
// (the worker shell's RPCServer on the RPC server shell, with the rpc.* settings), on
// which `register_services` (when given) registers the launcher's service. Start derives
// the node's context from the one given, runs the supervisor's Start to its end, then
// starts the RPC server (so the launcher's service answers only after the whole start
// sequence), then the node loop of the worker shell, which sets stopped() when the
// context ends. Stop cancels the node's context; Wait returns once the node loop has
// ended. The start command uses neither.
//
// Thread contract: NewNode, Start and Stop on the main thread; Wait and stopped from any.
// The configuration must outlive the node. The destructor cancels the node's context and
// joins the server and the loop; the supervisor goes last.
#pragma once

#include <functional>
#include <memory>

#include "launcher/supervisor.h"
#include "platform/config/reader.h"
#include "platform/error/error.h"
#include "platform/rpc/server.h"
#include "platform/sync/context.h"
#include "shell/node.h"
#include "shell/node_loop.h"

namespace corvex::launcher {

// Registers the launcher's service on its JSON-RPC server; the supervisor is the node's.
using ServiceRegistrar = std::function<Status(netrpc::Server* server, Supervisor* launcher)>;

class Node {
 public:
  // Fails when the service cannot be registered.
  static Expected<std::unique_ptr<Node>> NewNode(std::unique_ptr<Supervisor> launcher,
                                                 const ServiceRegistrar& register_services,
                                                 config::Reader* cfg = &config::Global());
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  void Start(const sync::Context& ctx);
  void Stop();
  void Wait() { loop_.Wait(); }
  bool stopped() const { return loop_.stopped(); }

  std::unique_ptr<Supervisor> Launcher;
  std::unique_ptr<shell::RPCServer> RPC;  // null unless rpc.enabled

 private:
  Node() = default;

  sync::Context ctx_;
  sync::CancelFunc cancel_;
  shell::NodeLoop loop_;
};

}  // namespace corvex::launcher
