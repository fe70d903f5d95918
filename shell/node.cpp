/*
 * Assembles a worker node and controls its life. NewNode derives the address, builds the hooks and
 * registers their service, but nothing runs until Start, which makes the node's own context and
 * hands it to the RPC server, the main loop and the hooks. Ending that context, through the parent
 * or the destructor, is what stops them.
 */
#include "shell/node.h"

namespace corvex::shell {

const Error ErrFailedToStart("Failed to start node!");

RPCServer::RPCServer(config::Reader* cfg)
    : shell_(&server_, cfg, rpc::shell::ShellOptions{.log_panics = false}) {}

Node::Node(config::Reader* cfg, Params params)
    : cfg_(cfg),
      private_key_(params.PrivateKey),
      address_(params.PrivateKey.PublicKey().Address().Hex()) {}

Expected<std::unique_ptr<Node>> Node::NewNode(Params params, const NodeHooksFactory& hooks,
                                              config::Reader* cfg) {
  std::unique_ptr<Node> node(new Node(cfg, std::move(params)));
  if (hooks) {
    auto h = hooks(NodeSetup{node->private_key_, node->address_, cfg});
    if (!h) return Fail(h.error());
    node->Hooks = std::move(*h);
  }
  // Covers both a missing factory and one that returns null, so later calls on Hooks need no
  // check.
  if (!node->Hooks) node->Hooks = std::make_unique<NodeHooks>();
  if (cfg->GetBool("rpc.enabled")) {
    node->RPC = std::make_unique<RPCServer>(cfg);
    if (auto st = node->Hooks->RegisterServices(&node->RPC->server()); !st) return Fail(st.error());
  }
  return node;
}

Node::~Node() {
  // Empty when Start was never called. It must run before the members are destroyed, because
  // joining the server and the loop waits for the context to end.
  if (cancel_) cancel_();
}

Status Node::Start(const sync::Context& ctx) {
  auto [c, cancel] = sync::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  if (cfg_->GetBool("node.ensureSingleInstance")) {
    // The workers hold the port only; the chain node's memory reservation is its own.
    guard_ =
        std::make_unique<SingleInstanceGuard>(SingleInstanceGuard::Options{.reserved_bytes = 0});
    // Taken before anything is started, so a held port leaves no server or task behind; the cause
    // is kept inside the error.
    if (auto st = guard_->Take(); !st) {
      guard_.reset();
      return Fail(Error::OfKind(ErrFailedToStart, ErrFailedToStart.message(), st.error()));
    }
  }
  if (RPC) RPC->Start(ctx_);
  // The task calls Hooks through this, so the hooks must outlive the loop; they do, as loop_ is
  // declared after them and destroyed first.
  if (auto st = loop_.Start(ctx_, [this] { Hooks->OnStopped(); }); !st) return st;
  return Hooks->Start(ctx_);
}

void Node::Wait() {
  if (RPC) RPC->Wait();
}

}  // namespace corvex::shell
