// IsSecretName: whether a configuration key or a log field names a secret.
//
// One rule for the whole suite, shared by the configuration reader and the loggers: a
// name that contains "password", "mnemonic" or "key", in any letter case, may hold a
// secret, so its value is never shown unless the caller says, visibly, that it may be.
// A public key is no secret: "pubKey", "public_key" and their like do not count as a key
// (punctuation between the words is ignored). Key material held in its own types is kept
// out of log lines by type, whatever the field's name (chain/log/field.h).
//
// Thread safety: a pure function.
#pragma once

#include <string_view>

namespace corvex::config {

bool IsSecretName(std::string_view name);

// The text shown in place of a secret value.
inline constexpr std::string_view kRedacted = "[redacted]";

}  // namespace corvex::config
