/*
 * Looks a key up in the process-wide configuration and returns the caller's fallback when IsSet
 * says no, so a key set to 0 or false still beats the fallback.
 */
#include "chain/p2p/messenger/settings.h"

#include "platform/config/reader.h"

namespace corvex::p2p::messenger {

int64_t IntSetting(std::string_view key, int64_t fallback) {
  auto& cfg = config::Global();
  return cfg.IsSet(key) ? cfg.GetInt(key) : fallback;
}

bool BoolSetting(std::string_view key, bool fallback) {
  auto& cfg = config::Global();
  return cfg.IsSet(key) ? cfg.GetBool(key) : fallback;
}

}  // namespace corvex::p2p::messenger
