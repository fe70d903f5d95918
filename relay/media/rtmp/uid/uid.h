// NewId: the 16-character identity of an RTMP connection's reader: a random version 4
// UUID whose first 12 bytes are written in the URL-safe base64 alphabet of RFC 4648
// (letters, digits, '-' and '_'; 12 bytes make 16 characters, no padding).
//
// Thread safety: may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace corvex::relay::media::rtmp::uid {

std::string NewId();

// URL-safe base64 without padding.
std::string Base64Url(std::span<const uint8_t> bytes);

}  // namespace corvex::relay::media::rtmp::uid
