// Stream IDs as they come from outside (a URL path, an API call): a node's stream ID is
// its wallet address, "0x" followed by 40 lower-case hex digits. Only such a text may name
// a live topic, a registry entry or a status entry, so a URL cannot make the node join
// arbitrary topics or fill its tables with names of its choosing.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

#include "platform/error/error.h"

namespace corvex::relay::media {

extern const Error ErrInvalidStreamID;  // "invalid stream ID"

bool ValidStreamID(std::string_view id);

}  // namespace corvex::relay::media
