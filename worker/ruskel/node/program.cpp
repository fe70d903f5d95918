/*
 * Joins the render worker to the shell's node. A factory builds one hooks object that owns the key
 * handler, the worker and the RPC service, and the shell drives it through registration, start and
 * stop. The service holds pointers to the other two, so they are declared, and thus built, before
 * it.
 */
#include "worker/ruskel/node/program.h"

#include "platform/sync/task_group.h"
#include "worker/ruskel/common/api_url.h"
#include "worker/ruskel/common/defaults.h"
#include "worker/ruskel/node/ruskel_program.h"
#include "worker/ruskel/node/service.h"

namespace corvex::worker::ruskel::node {
namespace {

class RuskelHooks : public shell::NodeHooks {
 public:
  RuskelHooks(const shell::NodeSetup& setup, render::WorkerOptions options)
      : handler_(setup.PrivateKey),
        worker_(setup.Address, std::move(options)),
        service_(&handler_, &worker_) {}
  ~RuskelHooks() override { tasks_.Wait(); }

  Status RegisterServices(netrpc::Server* server) override {
    return server->Register(kServiceName, service_.Methods());
  }
  Status Start(const sync::Context& ctx) override {
    return tasks_.Go([this, ctx] { worker_.Start(ctx); });
  }
  void OnStopped() override { worker_.Stop(); }

 private:
  Handler handler_;
  render::Worker worker_;
  NimbarWorkerRPCService service_;
  sync::TaskGroup tasks_;  // last: joined first
};

}  // namespace

Expected<std::unique_ptr<shell::NodeHooks>> NewRuskelHooks(const shell::NodeSetup& setup,
                                                           render::WorkerOptions options) {
  // Overwrites any configuration the caller put in, so the worker reads the same one as the node.
  options.cfg = setup.Config;
  common::SetWorkerAPIUrl(setup.Config->GetString("url.workerAPIUrl"));
  return std::unique_ptr<shell::NodeHooks>(new RuskelHooks(setup, std::move(options)));
}

shell::Program RenderWorkerProgram(render::WorkerOptions options) {
  // `options` is captured by value and copied for each node, so the program may outlive this call.
  return RuskelProgram(
      [options](const shell::NodeSetup& setup) { return NewRuskelHooks(setup, options); },
      [](config::Reader* cfg) { common::RegisterDefaults(cfg); });
}

}  // namespace corvex::worker::ruskel::node
