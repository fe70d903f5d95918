/*
 * Assembles the launcher's node and ties its parts to one cancellable context: NewNode builds it,
 * Start runs the parts, and Stop or the destructor cancels.
 */
#include "launcher/node.h"

#include "chain/log/logger.h"

namespace corvex::launcher {

Expected<std::unique_ptr<Node>> Node::NewNode(std::unique_ptr<Supervisor> launcher,
                                              const ServiceRegistrar& register_services,
                                              config::Reader* cfg) {
  std::unique_ptr<Node> node(new Node());
  node->Launcher = std::move(launcher);
  if (cfg->GetBool("rpc.enabled")) {
    node->RPC = std::make_unique<shell::RPCServer>(cfg);
    if (register_services) {
      if (auto st = register_services(&node->RPC->server(), node->Launcher.get()); !st) {
        return Fail(st.error());
      }
    }
  }
  return node;
}

Node::~Node() {
  // Empty until Start has run, as when NewNode drops the node after a failed registration.
  if (cancel_) cancel_();
}

void Node::Start(const sync::Context& ctx) {
  auto [c, cancel] = sync::WithCancel(ctx);
  ctx_ = c;
  // Kept before the parts start, since Stop and the destructor can end them only through it.
  cancel_ = cancel;
  if (Launcher) Launcher->Start(ctx_);
  if (RPC) RPC->Start(ctx_);
  if (auto st = loop_.Start(ctx_); !st) {
    log::Standard().Fatalf("Failed to start: {}", st.error().message());
  }
}

void Node::Stop() {
  if (cancel_) cancel_();
}

}  // namespace corvex::launcher
