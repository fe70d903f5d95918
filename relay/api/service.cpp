#include "relay/api/service.h"

#include <memory>

#include "relay/api/wallet_methods.h"

namespace corvex::relay::api {

netrpc::Service CorvexService(CorvexRPCHandler& h) {
  netrpc::Service s = h.Methods();
  WalletMethods::Register(std::make_shared<WalletMethods>(h.w(), h.client(), &h.config()), s);
  return s;
}

}  // namespace corvex::relay::api
