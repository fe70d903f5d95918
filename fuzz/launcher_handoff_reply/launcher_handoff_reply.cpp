// The readers of Flarn's wallet answers on the launcher's side. An address they accept
// names a file in a key folder, so it must be "0x" and 40 hex digits whatever came in;
// a key-file text they give back is one whole JSON value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chain/rpc/jsonrpc2/json_scan.h"
#include "launcher/supervision/key_handoff.h"

using namespace corvex::launcher::supervision;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto address = AccountAddressOf(text)) {
    if (!IsAccountAddress(*address)) abort();
    if (address->find('/') != std::string::npos) abort();
  }
  if (auto key = KeystoreOf(text)) {
    if (!corvex::rpc::jsonrpc2::IsValidJson(*key)) abort();
  }
  return 0;
}
