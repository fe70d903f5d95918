// MimeTypeByExtension: the media type of a file extension (".ts", with its dot), from one
// fixed table, so that every host answers alike whatever its system tables say. Matching
// ignores ASCII case. Empty when the table has no entry.
//
// Thread safety: a pure function.
#pragma once

#include <string_view>

namespace corvex::http {

std::string_view MimeTypeByExtension(std::string_view ext);

// The extension of the last path segment ("/a/b.ts" -> ".ts"); empty when it has none.
std::string_view PathExtension(std::string_view path);

}  // namespace corvex::http
