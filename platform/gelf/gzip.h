// GzipFast: a gzip member (RFC 1952) of some bytes, compressed at zlib's fastest level.
//
// GELF collectors recognise a gzipped message by its magic bytes 1f 8b, so the sender
// wraps every message in one member.
//
// Thread safety: may be called from any number of threads at once; each thread keeps its
// own compressor, reset between calls, so a call allocates nothing but its output.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace corvex::gelf {

Expected<std::string> GzipFast(std::string_view data);

}  // namespace corvex::gelf
