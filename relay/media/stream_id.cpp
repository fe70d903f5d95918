/*
 * Accepts or refuses a stream ID by its form alone, without any lookup.
 */
#include "relay/media/stream_id.h"

#include <algorithm>

namespace corvex::relay::media {

const Error ErrInvalidStreamID("invalid stream ID");

bool ValidStreamID(std::string_view id) {
  // The length test also keeps begin() + 2 below in range.
  if (id.size() != 42 || id.substr(0, 2) != "0x") return false;
  return std::all_of(id.begin() + 2, id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace corvex::relay::media
