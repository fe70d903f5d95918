// The "corvex" service as the node registers it: the handler's own methods (handler.h)
// and the wallet methods (chain/rpc/service/wallet_methods.h), one service under one name.
//
// The wallet methods are set for this node: sends are signed for `corvex.chain_id` (read
// at each call), the chain work of WalletGetAccount and WalletSend is waited for at most
// kChainCallLimit, and a failed account lookup is logged on the "API" logger.
#pragma once

#include <chrono>

#include "chain/rpc/service/wallet_methods.h"
#include "platform/rpc/server.h"
#include "relay/api/handler.h"

namespace corvex::relay::api {

inline constexpr std::chrono::seconds kChainCallLimit{300};

// The wallet methods' settings for this node; `limit` stands in for kChainCallLimit.
rpc::service::WalletMethods::Options WalletOptions(
    std::chrono::milliseconds limit = kChainCallLimit);

// Every method of the service over `h`, which must outlive the service.
netrpc::Service CorvexService(CorvexRPCHandler& h);

}  // namespace corvex::relay::api
