// Block JSON from RPC clients and other nodes: arbitrary text through the exact JSON reader
// and into an ExtendedBlock (which reads the flattened block and header keys). Reading must
// refuse bad text with an error and never crash; what parses must write the same text
// again after a second parse, and a record that reads must write JSON that reads back to
// the same JSON, big timestamps included.
#include <cstdint>
#include <string>
#include <string_view>

#include "chain/core/block.h"
#include "chain/core/json.h"

namespace {

using namespace corvex;

[[noreturn]] void Broken() { __builtin_trap(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto j = core::json::Parse(text);
  if (!j) {
    if (j.error().message().empty()) Broken();
    return 0;
  }
  std::string once = core::json::Dump(*j);
  auto again = core::json::Parse(once);
  if (!again || core::json::Dump(*again) != once) Broken();

  core::ExtendedBlock e;
  if (!e.UnmarshalJSON(*j)) return 0;
  std::string written = core::json::Dump(e.MarshalJSON());
  auto back_j = core::json::Parse(written);
  if (!back_j) Broken();
  core::ExtendedBlock back;
  if (!back.UnmarshalJSON(*back_j)) Broken();
  if (core::json::Dump(back.MarshalJSON()) != written) Broken();
  return 0;
}
