/*
 * Serves the embedded page files by exact name: ServeUi cuts the target down to a name, FindUiFile
 * searches the built-in table, and a miss ends in a 404.
 */
#include "relay/web/ui_files.h"

#include <string>

#include "platform/http/mime.h"
#include "platform/http/router.h"

namespace corvex::relay::web {

namespace bhttp = boost::beast::http;

const UiFile* FindUiFile(std::string_view name) {
  for (const UiFile& f : UiFiles()) {
    // The loop variable is a reference, so the pointer leads into the table and not to a local
    // copy.
    if (f.name == name) return &f;
  }
  return nullptr;
}

void ServeUi(http::Response& res, const http::Request& req, const http::RequestInfo&) {
  std::string_view path(req.target().data(), req.target().size());
  path = path.substr(0, path.find_first_of("?#"));
  constexpr std::string_view kPrefix = "/ui/";
  if (!path.starts_with(kPrefix)) return http::NotFound(res);
  std::string_view name = path.substr(kPrefix.size());
  if (name.empty()) name = "index.html";
  const UiFile* f = FindUiFile(name);
  if (!f) return http::NotFound(res);
  res.result(bhttp::status::ok);
  // Uses name after the default is applied, so "/ui/" gets the type of index.html.
  std::string_view type = http::MimeTypeByExtension(http::PathExtension(name));
  res.set(bhttp::field::content_type,
          type.empty() ? std::string("application/octet-stream") : std::string(type));
  res.body() = std::string(f->content);
}

}  // namespace corvex::relay::web
