// The chain RPC client's readers of a remote endpoint's answers: the account result and
// the broadcast result, decoded from any JSON. None may crash or throw; a failed decode
// leaves the target as it was.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "chain/rpc/client/calls.h"
#include "platform/rpc/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = nlohmann::json::parse(data, data + size, nullptr, false);
  if (j.is_discarded()) return 0;
  using namespace corvex::rpc::client;
  corvex::netrpc::ValueOf<GetAccountResult> account;
  account.value().Account.Sequence = 7;
  if (!account.Decode(j) && account.value().Account.Sequence != 7) std::abort();
  corvex::netrpc::ValueOf<BroadcastRawTransactionResult> broadcast;
  broadcast.value().Hash = "kept";
  if (!broadcast.Decode(j) && broadcast.value().Hash != "kept") std::abort();
  (void)broadcast.Encode();
  return 0;
}
