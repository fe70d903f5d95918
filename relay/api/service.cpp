#include "relay/api/service.h"

namespace corvex::relay::api {

netrpc::Service CorvexService(CorvexRPCHandler& h) {
  netrpc::Service s = h.Methods();
  // The wallet methods register into `s` here.
  return s;
}

}  // namespace corvex::relay::api
