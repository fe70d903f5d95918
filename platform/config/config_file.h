// The configuration file: "config" with an extension that names its format.
//
// A file is one table. Nested tables become dotted keys, folded to lower case
// ({"p2p": {"maxNumPeers": 8}} gives "p2p.maxnumpeers" = 8), lists of scalars become
// string lists, JSON and TOML keep their scalar types (TOML dates and times stay text)
// and YAML scalars stay text for the getters to convert. Null values and lists that hold tables set
// nothing. Nesting deeper than kMaxDepth is refused, so a hostile file cannot exhaust the stack,
// and YAML aliases may not expand a file beyond a few settings per byte read. Errors give the
// position, never the file's text: a file may hold passwords.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "platform/config/value.h"
#include "platform/error/error.h"

namespace corvex::config {

enum class FileFormat { kJson, kToml, kYaml };

// Extensions searched, in this order, for the file named "config".
inline constexpr std::array<std::string_view, 4> kFileExtensions = {"json", "toml", "yaml", "yml"};
inline constexpr int kMaxDepth = 64;

// The format of an extension (without the dot), or an error for one we do not read.
Expected<FileFormat> FormatForExtension(std::string_view ext);

// Flattens a file's text into its dotted keys.
Expected<std::map<std::string, Value, std::less<>>> ParseConfigText(std::string_view text,
                                                                    FileFormat format);

// Lower-cases a key the way every source stores it.
std::string FoldKey(std::string_view key);

}  // namespace corvex::config
