/*
 * Joins two sets of RPC methods in one service: the handler's own table is taken first, then the
 * wallet methods are added to it with the options built here.
 */
#include "relay/api/service.h"

#include <memory>

#include "relay/common/logger.h"

namespace corvex::relay::api {

rpc::service::WalletMethods::Options WalletOptions(std::chrono::milliseconds limit) {
  return {.chain_id_key = "corvex.chain_id",
          .chain_call_limit = [limit] { return limit; },
          // Any caller can cause a failed lookup, so its line is rate-limited.
          .lookup_failed =
              [](const Error& e) {
                // Static, so one logger object serves every failed lookup instead of a new one
                // each time.
                static const common::Logger log("API");
                log.Limited("corvex.GetAccount").Errorf("corvex.GetAccount: error={}", e.message());
              }};
}

netrpc::Service CorvexService(CorvexRPCHandler& h) {
  netrpc::Service s = h.Methods();
  rpc::service::WalletMethods::Register(
      std::make_shared<rpc::service::WalletMethods>(h.w(), h.client(), &h.config(),
                                                    WalletOptions()),
      s);
  return s;
}

}  // namespace corvex::relay::api
