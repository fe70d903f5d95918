// The "corvex" service as the node registers it: the handler's own methods (handler.h)
// and the wallet methods, one service under one name.
#pragma once

#include "platform/rpc/server.h"
#include "relay/api/handler.h"

namespace corvex::relay::api {

// Every method of the service over `h`, which must outlive the service.
netrpc::Service CorvexService(CorvexRPCHandler& h);

}  // namespace corvex::relay::api
