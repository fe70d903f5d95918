// NodeHooks: the program's own part of a worker node.
//
// The shell's Node owns the key, the JSON-RPC server, the lock and the main loop; what a
// program adds (Kessik's registration state and job state with its "kessik" service,
// Ruskel's render worker) comes in through these hooks, called in this order:
//   RegisterServices  from NewNode, only when rpc.enabled is set, before anything serves;
//   Start             from Node::Start, after the RPC server has started: the program's
//                     own tasks (they may outlive the node's context and end with the
//                     process, as the registration loop does);
//   OnStopped         from the node's main loop, once the node's context has ended.
//
// Thread contract: RegisterServices and Start run on the thread that builds and starts
// the node, OnStopped on the main loop's task; the shell calls each at most once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "chain/crypto/keys/keys.h"
#include "platform/config/reader.h"
#include "platform/error/error.h"
#include "platform/rpc/server.h"
#include "platform/sync/context.h"

namespace corvex::shell {

class NodeHooks {
 public:
  virtual ~NodeHooks() = default;
  virtual Status RegisterServices(netrpc::Server* server) {
    (void)server;
    return {};
  }
  // The program's own start; its failure fails the node's Start.
  virtual Status Start(const sync::Context& ctx) {
    (void)ctx;
    return {};
  }
  virtual void OnStopped() {}
};

// What the hooks are built from: the node key, the node address in its EIP-55 form
// ("0x" and 40 mixed-case hex digits) and the configuration (which outlives the node).
struct NodeSetup {
  crypto::PrivateKey PrivateKey;
  std::string Address;
  config::Reader* Config = nullptr;
};

using NodeHooksFactory = std::function<Expected<std::unique_ptr<NodeHooks>>(const NodeSetup&)>;

}  // namespace corvex::shell
