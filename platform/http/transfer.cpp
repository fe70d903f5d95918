/*
 * Runs one HTTP request through a libcurl easy handle, blocking the calling thread until it ends.
 * Transfer sets up the handle, the header list and the body, then gives libcurl three callbacks
 * that share one State on its stack. OnData and OnHeader fill the Reply, while OnProgress turns an
 * ended context into an abort. A callback can stop libcurl but not explain why, so OnData leaves
 * its reason in State, and Transfer looks at those flags before libcurl's own result code.
 */
#include "platform/http/transfer.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace corvex::http {
namespace {

// Concurrent first callers wait in call_once until the setup is finished, so no handle is made
// before it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Borrows all three pointers; it is valid just as long as the Transfer call that made it.
struct State {
  const Request* request;
  const sync::Context* ctx;
  Reply* reply;
  bool overflow = false;
  bool refused = false;
};

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<State*>(user);
  size_t len = size * n;
  // The status is not looked at here, so the body of an error answer such as a 404 reaches the
  // callback too.
  if (st->request->on_body) {
    if (!st->request->on_body(std::string_view(data, len))) {
      st->refused = true;
      return 0;  // makes curl stop with a write error
    }
    return len;
  }
  // Tested before the append, so the kept body never grows past the limit; a body of exactly
  // kMaxResponseBody bytes still passes.
  if (st->reply->body.size() + len > kMaxResponseBody) {
    st->overflow = true;
    return 0;
  }
  st->reply->body.append(data, len);
  return len;
}

// Keeps the last status line of the answer (after redirects and interim answers).
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  // libcurl passes one header line per call, line ending included and without a terminating zero,
  // hence the explicit length.
  auto* st = static_cast<State*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    st->reply->status_line = std::string(line);
  }
  return size * n;
}

// libcurl calls this during the transfer and also while it is idle, about once a second; a nonzero
// result makes curl_easy_perform return CURLE_ABORTED_BY_CALLBACK.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<State*>(user);
  return st->ctx->Done() ? 1 : 0;
}

}  // namespace

Expected<Reply> Transfer(const Request& request, const sync::Context& ctx) {
  GlobalInit();
  const std::string what = "http: " + request.method + " " + request.url + ": ";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail(what + "cannot make a request");
  CURL* c = curl.get();

  // libcurl copies each appended string but not the list itself, which therefore has to outlive
  // curl_easy_perform.
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers)
    list = curl_slist_append(list, (name + ": " + value).c_str());
  // libcurl adds "Expect: 100-continue" to large bodies; servers need not know it.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);

  // Declared after the handle, so it is freed before the handle it was made from.
  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(nullptr, curl_mime_free);
  if (!request.form.empty()) {
    mime.reset(curl_mime_init(c));
    if (!mime) return Fail(what + "cannot make a form");
    for (const auto& f : request.form) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      if (!part || curl_mime_name(part, f.field.c_str()) != CURLE_OK ||
          curl_mime_filename(part, f.filename.c_str()) != CURLE_OK ||
          curl_mime_type(part, f.content_type.c_str()) != CURLE_OK ||
          curl_mime_data(part, f.data.data(), f.data.size()) != CURLE_OK)
        return Fail(what + "cannot make a form");
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  } else if (request.method != "GET") {
    // libcurl keeps this pointer without copying the bytes, so request.body must stay unchanged
    // until the transfer ends. The explicit size lets the body hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method != "POST") {
    // Replaces just the method word: a PUT is sent the way a POST is, with the body set above.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  Reply reply;
  State st{&request, &ctx, &reply};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  // Progress reports are off by default; without this OnProgress would not run and a cancel would
  // go unseen.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Holds redirects to the same two schemes, so an answer cannot lead the request to another
  // protocol.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (request.timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  }

  CURLcode rc = curl_easy_perform(c);
  // Both flags come first because libcurl reports either case as the same general write error.
  if (st.overflow) return Fail(what + "response body too large");
  if (st.refused) return Fail(what + "the body could not be stored");
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done())
    return Fail(Error::Wrap(ctx.Err(), what + ctx.Err().message()));
  if (rc != CURLE_OK) return Fail(what + curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace corvex::http
