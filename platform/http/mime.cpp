/*
 * Finds the extension of a path and maps an extension to its media type by a linear scan of one
 * constant table.
 */
#include "platform/http/mime.h"

#include <array>
#include <utility>

namespace corvex::http {

namespace {

// Both columns view string literals, so a returned type stays valid for the whole program.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes = {{
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m3u8", "application/x-mpegURL"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp4", "video/mp4"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ts", "video/mp2t"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
}};

// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string_view MimeTypeByExtension(std::string_view ext) {
  for (const auto& [e, type] : kTypes)
    if (EqualFold(e, ext)) return type;
  return {};
}

std::string_view PathExtension(std::string_view path) {
  // `i` is one past the character looked at, so the unsigned index never drops below 0. Stopping
  // at '/' keeps a dot in a folder name out: "/a.b/c" has no extension, while "x.tar.ts" gives
  // ".ts".
  for (size_t i = path.size(); i > 0; i--) {
    if (path[i - 1] == '/') break;
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

}  // namespace corvex::http
