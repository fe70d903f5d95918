/*
 * Builds the one-line text form of an Info, inserting its strings unescaped, as stored.
 */
#include "relay/media/av/info.h"

#include <fmt/format.h>

namespace corvex::relay::media::av {

std::string Info::String() const {
  return fmt::format("<key: {}, URL: {}, UID: {}, Inter: {}>", Key, URL, UID,
                     Inter ? "true" : "false");
}

}  // namespace corvex::relay::media::av
