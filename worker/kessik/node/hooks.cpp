/*
 * Wires one client, encoder and handler into both the RPC service and the registration loop, which
 * share them by pointer; building the hooks sends no registration, as the loop runs only from
 * Start.
 */
#include "worker/kessik/node/hooks.h"

namespace corvex::worker::kessik::node {

// client_, encoder_ and handler_ must stay declared ahead of service_ and loop_, which receive
// their addresses here.
KessikHooks::KessikHooks(const shell::NodeSetup& setup, std::chrono::milliseconds interval)
    : client_(client::SetupKvarnUrls(*setup.Config)),
      encoder_(setup.Address, &client_, encoder::EncoderConfigFrom(*setup.Config)),
      handler_(setup.PrivateKey, &client_),
      service_(&handler_, &encoder_, &client_),
      loop_(&handler_, &encoder_, &client_, interval) {}

KessikHooks::~KessikHooks() = default;

Status KessikHooks::RegisterServices(netrpc::Server* server) { return service_.Register(server); }

Status KessikHooks::Start(const sync::Context&) { return loop_.Start(); }

shell::NodeHooksFactory KessikHooksFactory(std::chrono::milliseconds interval) {
  return [interval](const shell::NodeSetup& setup) -> Expected<std::unique_ptr<shell::NodeHooks>> {
    return std::make_unique<KessikHooks>(setup, interval);
  };
}

}  // namespace corvex::worker::kessik::node
