// The relay node's web page, kept inside the program: the files of ui/public, built into
// the binary when it is compiled (embed_files.cmake), and their handler under "/ui/".
//
// ServeUi answers "/ui/<name>" with the file's bytes and the media type of its
// extension; "/ui/" is "index.html". Any other path gets the router's 404.
//
// Thread safety: constant data; the handler may be called from any number of threads.
#pragma once

#include <span>
#include <string_view>

#include "platform/http/handler.h"

namespace corvex::relay::web {

struct UiFile {
  std::string_view name;  // "index.html", "app.js", "style.css"
  std::string_view content;
};

std::span<const UiFile> UiFiles();
// The file of that name, or null.
const UiFile* FindUiFile(std::string_view name);

void ServeUi(http::Response& res, const http::Request& req, const http::RequestInfo& info);

}  // namespace corvex::relay::web
