/*
 * Puts one RPC method on the node's server and parks one task on the node's context. The factory
 * returns the hooks as the shell's interface, ignoring the setup. The context given to Start must
 * end before the hooks are destroyed, or destruction blocks.
 */
#include "cmd/kessik/standin_hooks.h"

#include <nlohmann/json.hpp>
#include <string>

#include "chain/rpc/service/version.h"
#include "platform/sync/task_group.h"

namespace corvex::cmd::kessik {

namespace {

struct NoArgs {};
// Reads nothing from the JSON, so this conversion takes a value of any shape.
void from_json(const nlohmann::json&, NoArgs&) {}

struct VersionResult {
  std::string version, git_hash, timestamp;
};
void to_json(nlohmann::json& j, const VersionResult& r) {
  j = {{"version", r.version}, {"git_hash", r.git_hash}, {"timestamp", r.timestamp}};
}

class StandInHooks : public worker::shell::NodeHooks {
 public:
  // Joins the task begun by Start, which returns only when its context ends.
  ~StandInHooks() override { tasks_.Wait(); }

  Status RegisterServices(netrpc::Server* server) override {
    netrpc::Service svc;
    // The handler captures nothing, so it does not depend on this object's lifetime.
    svc.Method<NoArgs, VersionResult>("GetVersion", [](const NoArgs&, VersionResult* r) -> Status {
      *r = {"0.0.1", rpc::service::BuildGitHash(), rpc::service::BuildTimestamp()};
      return {};
    });
    return server->Register("kessik", std::move(svc));
  }

  // The job loop: nothing to take yet.
  void Start(const sync::Context& ctx) override {
    // The context is captured by copy because the task outlives this call and its reference
    // parameter.
    tasks_.Go([ctx] { ctx.Wait(); });
  }

 private:
  sync::TaskGroup tasks_;
};

}  // namespace

std::unique_ptr<worker::shell::NodeHooks> NewStandInHooks(const worker::shell::NodeSetup&) {
  return std::make_unique<StandInHooks>();
}

}  // namespace corvex::cmd::kessik
