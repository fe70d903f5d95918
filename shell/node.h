// Node: an assembled worker program (Kessik, Ruskel) on the shell.
//
// NewNode derives the node address (the EIP-55 form of the key's address), builds the
// program's hooks (node_hooks.h) and, when rpc.enabled is set, the JSON-RPC server: a
// request server on which the hooks register the program's service, served by the RPC
// server shell ("/", "/rpc", "/ws", the rpc.* settings; a failing handler is passed on
// without being logged). Start derives the node's own context from the one given, takes
// the single-instance lock on TCP port 8889 when node.ensureSingleInstance is set (a held
// port fails the start with ErrFailedToStart), starts the RPC server, starts the node's
// main loop (node_loop.h) and then the hooks' tasks. Wait returns when the RPC server
// has shut down after the context ended, at once when there is none.
//
// Thread contract: NewNode and Start on one thread; Wait and stopped from any. The
// configuration must outlive the node. The destructor ends the node's context and joins
// the server and the loop; the hooks go last.
#pragma once

#include <memory>
#include <string>

#include "chain/crypto/keys/keys.h"
#include "chain/rpc/shell/shell.h"
#include "platform/config/reader.h"
#include "platform/error/error.h"
#include "platform/rpc/server.h"
#include "platform/sync/context.h"
#include "shell/node_hooks.h"
#include "shell/node_loop.h"
#include "shell/single_instance.h"

namespace corvex::shell {

// The lock's failure, for the start command to end with: "Failed to start node!".
extern const Error ErrFailedToStart;

struct Params {
  crypto::PrivateKey PrivateKey;
};

// A worker's JSON-RPC server: the request server that holds the program's service and
// the shell that puts it on the network.
class RPCServer {
 public:
  explicit RPCServer(config::Reader* cfg);
  RPCServer(const RPCServer&) = delete;
  RPCServer& operator=(const RPCServer&) = delete;

  netrpc::Server& server() { return server_; }
  rpc::shell::RpcServerShell& shell() { return shell_; }
  // Serves until ctx ends; a listen failure ends the process ("Failed to create listener").
  void Start(const sync::Context& ctx) { shell_.Start(ctx); }
  void Wait() { shell_.Wait(); }
  bool stopped() const { return shell_.stopped(); }

 private:
  netrpc::Server server_;
  rpc::shell::RpcServerShell shell_;  // after the server: goes first
};

class Node {
 public:
  // Fails when the hooks cannot be built or cannot register their service.
  static Expected<std::unique_ptr<Node>> NewNode(Params params, const NodeHooksFactory& hooks,
                                                 config::Reader* cfg = &config::Global());
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  Status Start(const sync::Context& ctx);
  void Wait();
  bool stopped() const { return loop_.stopped(); }

  // "0x" and 40 mixed-case hex digits.
  const std::string& address() const { return address_; }
  const crypto::PrivateKey& private_key() const { return private_key_; }

  std::unique_ptr<NodeHooks> Hooks;  // never null (a hook-less node gets the no-op hooks)
  std::unique_ptr<RPCServer> RPC;    // null unless rpc.enabled

 private:
  Node(config::Reader* cfg, Params params);

  config::Reader* const cfg_;
  const crypto::PrivateKey private_key_;
  const std::string address_;
  std::unique_ptr<SingleInstanceGuard> guard_;
  sync::Context ctx_;
  sync::CancelFunc cancel_;
  NodeLoop loop_;
};

}  // namespace corvex::shell
