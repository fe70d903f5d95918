/*
 * Builds each key as a new byte vector from a text prefix.
 */
#include "chain/ledger/state/keys.h"

#include <string>
#include <string_view>

namespace corvex::ledger::state {
namespace {

std::vector<uint8_t> Text(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

std::vector<uint8_t> SentrixCandidatePoolKey() { return Text("ls/sxcp"); }

std::vector<uint8_t> OstrelKey(const common::Address& holder) {
  std::vector<uint8_t> key = Text("ls/ostrel/");
  // Raw bytes, not hex: 10 prefix bytes + 20 address bytes = 30.
  key.insert(key.end(), holder.begin(), holder.end());
  return key;
}

std::vector<uint8_t> OstrelStakeReturnsKey(uint64_t height) {
  // Height 28800 gives "ls/ostrelsrk/28800"; unpadded digits mean that keys do not sort by height.
  return Text("ls/ostrelsrk/" + std::to_string(height));
}

std::vector<uint8_t> TotalOstrelStakeKey() { return Text("ls/ostreltas"); }

}  // namespace corvex::ledger::state
