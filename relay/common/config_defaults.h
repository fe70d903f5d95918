// InitDefaultConfig: the default of every configuration key of the relay node,
// registered with the one configuration reader (platform/config).
//
// The start-up calls it first, before the file "config" is read; components then read
// the keys they need from the reader where they use them. Values come, first source
// first: an explicit Set (only `path.data`), a command-line flag the command line gave,
// the environment variable FLARN_<KEY> (upper case, "." as "_"; empty counts as unset),
// the file "config" in `path.config`, and last these defaults.
//
// `wallet.password` keeps its registered default because files and environments name
// the key, but nothing reads it: it is no password of any wallet, and it is never shown
// (the reader redacts every key that names a password).
//
// Thread safety: call during start-up, before any key is read.
#pragma once

#include <string_view>

#include "platform/config/reader.h"

namespace corvex::relay::common {

// The environment prefix of the relay node's settings.
inline constexpr std::string_view kEnvPrefix = "FLARN";

// Registers the 23 defaults with config::Global().
void InitDefaultConfig();
// The same with another reader (tests).
void InitDefaultConfig(config::Reader& reader);

}  // namespace corvex::relay::common
