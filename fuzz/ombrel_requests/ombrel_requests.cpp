// What a caller of the "ombrel" service controls: the parameters of each method, as
// decoded into their records, and the peer address and Origin header the local-caller
// guard reads. Input: the Origin, a line feed, the peer address, a line feed, the
// parameters' JSON. Nothing may crash or throw.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "chain/rpc/client/calls.h"
#include "chain/rpc/service/local_caller.h"
#include "chain/rpc/service/records.h"
#include "platform/rpc/peer_info.h"
#include "platform/rpc/value.h"

namespace {

template <class T>
void Decode(const nlohmann::json& j) {
  corvex::netrpc::ValueOf<T> v;
  (void)v.Decode(j);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t a = in.find('\n');
  if (a == std::string_view::npos) return 0;
  size_t b = in.find('\n', a + 1);
  if (b == std::string_view::npos) return 0;
  corvex::netrpc::PeerInfo peer{std::string(in.substr(a + 1, b - a - 1)),
                                std::string(in.substr(0, a))};
  (void)corvex::rpc::service::CheckLocalCaller(
      corvex::netrpc::WithPeerInfo(corvex::netrpc::CallContext(), peer));
  auto j = nlohmann::json::parse(in.substr(b + 1), nullptr, false);
  if (j.is_discarded()) return 0;
  using namespace corvex::rpc::service;
  Decode<GetPeersArgs>(j);
  Decode<WalletImportKeyArgs>(j);
  Decode<WalletExportKeyArgs>(j);
  Decode<WalletExportKeyStoreArgs>(j);
  Decode<WalletChangePasswordArgs>(j);
  Decode<WalletSendArgs>(j);
  Decode<WalletSignArgs>(j);
  Decode<WalletSendResult>(j);
  Decode<corvex::rpc::client::GetAccountArgs>(j);
  return 0;
}
