// The two HLS routes of the media server.
#include <chrono>
#include <string>
#include <string_view>

#include "platform/http/mime.h"
#include "platform/http/plain_error.h"
#include "relay/media/media_log.h"
#include "relay/media/media_server.h"
#include "relay/media/stream_id.h"

namespace corvex::relay::media {

namespace bhttp = boost::beast::http;

namespace {

std::string_view PathOf(const http::Request& req) {
  std::string_view t(req.target().data(), req.target().size());
  return t.substr(0, t.find_first_of("?#"));
}

std::string_view Var(const http::RequestInfo& info, std::string_view name) {
  auto it = info.vars.find(name);
  return it == info.vars.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

std::shared_ptr<http::Router> MediaServer::HandleHLSPlay() {
  auto r = std::make_shared<http::Router>();
  (void)r->Handle("/stream/{streamid}.m3u8",
                  [this](http::Response& res, const http::Request& req,
                         const http::RequestInfo& info) { HandleHTTPPlaylist(res, req, info); });
  (void)r->Handle("/stream/{segment_name}.ts",
                  [this](http::Response& res, const http::Request& req,
                         const http::RequestInfo& info) { HandleHTTPSegment(res, req, info); });
  return r;
}

void MediaServer::HandleHTTPPlaylist(http::Response& res, const http::Request& req,
                                     const http::RequestInfo& info) {
  const std::string_view path = PathOf(req);
  MediaLog().Infof("Received HTTP request @ {}", path);
  const std::string streamID(Var(info, "streamid"));
  if (!ValidStreamID(streamID)) {
    MediaLog().Errorf("Error getting playlist: {:?}: {}", path, ErrInvalidStreamID);
    http::PlainError(res, bhttp::status::not_found, "Stream not found");
    return;
  }
  auto d = downloadMgr_->GetOrCreateDownloader(streamID);
  res.set(bhttp::field::content_type, "application/x-mpegURL");

  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<m3u8::MediaPlaylist> ready;
  while (std::chrono::steady_clock::now() - start < options_.hlsTimeout) {
    auto pl = d->GetStreamPlaylist();
    if (!pl) {
      http::PlainError(res, bhttp::status::not_found,
                       "Failed to download stream: " + pl.error().message());
      return;
    }
    // The window hands out its playlist once it holds a segment; a playlist always keeps
    // one from then on.
    if (*pl && (*pl)->Count() > 0) {
      ready = *pl;
      break;
    }
    // Woken by the window's first segment; the poll interval bounds each wait, so that a
    // downloader that left meanwhile is joined again by the next ask.
    const auto now = std::chrono::steady_clock::now();
    d->WaitForSegment(ctx_, std::min(now + options_.hlsPollInterval, start + options_.hlsTimeout));
    if (ctx_.Done()) break;  // shutting down
  }
  if (!ready) {
    http::PlainError(res, bhttp::status::not_found, "Stream not found");
    return;
  }
  res.set(bhttp::field::connection, "keep-alive");
  res.result(bhttp::status::ok);
  res.body() = ready->Encode();
}

void MediaServer::HandleHTTPSegment(http::Response& res, const http::Request& req,
                                    const http::RequestInfo& info) {
  const std::string_view path = PathOf(req);
  MediaLog().Infof("Received HTTP request @ {}", path);
  const std::string uri = std::string(Var(info, "segment_name")) + ".ts";
  const std::string streamID = uri.substr(0, uri.find('_'));
  if (!ValidStreamID(streamID)) {
    MediaLog().Errorf("Error getting segment: {:?}: {}", path, ErrInvalidStreamID);
    http::PlainError(res, bhttp::status::not_found, "Error getting segment");
    return;
  }
  auto seg = downloadMgr_->GetOrCreateDownloader(streamID)->GetHLSSegment(uri);
  if (!seg) {
    MediaLog().Errorf("Error getting segment: {}: {}", path, seg.error());
    http::PlainError(res, bhttp::status::not_found, "Error getting segment");
    return;
  }
  const auto& data = (*seg)->Data;
  res.set(bhttp::field::content_type,
          std::string(http::MimeTypeByExtension(http::PathExtension(path))));
  res.set(bhttp::field::access_control_allow_origin, "*");
  res.set(bhttp::field::access_control_expose_headers, "Content-Length");
  res.set(bhttp::field::connection, "keep-alive");
  res.set(bhttp::field::content_length, std::to_string(data.size()));
  res.result(bhttp::status::ok);
  // The window's segment is sent as it is, without a copy per request; the answer keeps
  // it alive after it slides out of the window.
  res.ShareBody(*seg, data);
}

}  // namespace corvex::relay::media
