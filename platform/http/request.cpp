/*
 * Makes single HTTP requests with libcurl, each on a new easy handle. Send collects the reply in
 * memory up to kMaxResponseBody, while GetStream passes the head and the body pieces to the
 * caller's handler as they arrive. curl_easy_perform drives both through the callbacks here; a
 * body callback stops the transfer by returning 0 and leaves the cause in its state struct, which
 * is read before libcurl's own code. A reply of any status is a result, not an error.
 */
#include "platform/http/request.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace corvex::http {
namespace {

void GlobalInit() {
  // Threads may make their first requests at the same time; the later ones wait here until the
  // setup is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Collects the status line of the last reply head (a redirect or "100 Continue" comes
// first and is replaced).
struct HeadState {
  std::string status_text;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* head = static_cast<HeadState*>(user);
  std::string_view line(data, size * n);
  // libcurl passes one head line at a time. "HTTP/1.1 404 Not Found\r\n" leaves "404 Not Found";
  // without a space the text is empty.
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    auto sp = line.find(' ');
    head->status_text = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
  }
  return size * n;
}

void CommonOptions(CURL* c, const std::string& url, HeadState* head) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  // `head` is kept as a bare pointer and must outlive the transfer.
  curl_easy_setopt(c, CURLOPT_HEADERDATA, head);
}

std::string Reason(std::string_view method, const std::string& url, const std::string& why) {
  return "http: " + std::string(method) + " " + url + ": " + why;
}

struct BodySink {
  std::string* body;
  bool overflow = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t len = size * n;
  // Checked before appending, so the body never grows past the limit. The flag tells this stop
  // from other write errors.
  if (sink->body->size() + len > kMaxResponseBody) {
    sink->overflow = true;
    return 0;
  }
  sink->body->append(data, len);
  return len;
}

struct StreamState {
  CURL* curl;
  const StreamHandler* handler;
  HeadState head;
  bool head_done = false;
  Error failure;
};

Status DeliverHead(StreamState* s) {
  if (s->head_done) return {};
  // Set before the callback runs, so on_head is called at most once, even when it fails.
  s->head_done = true;
  long status = 0;
  curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
  if (s->handler->on_head) return s->handler->on_head(status, s->head.status_text);
  return {};
}

size_t OnStreamBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<StreamState*>(user);
  // The first body piece brings the head out; later pieces pass straight through.
  if (auto st = DeliverHead(s); !st) {
    s->failure = st.error();
    return 0;
  }
  if (s->handler->on_body) {
    if (auto st = s->handler->on_body(std::string_view(data, size * n)); !st) {
      s->failure = st.error();
      return 0;
    }
  }
  return size * n;
}

}  // namespace

Expected<Reply> Send(std::string_view method, const std::string& url, const Headers& headers,
                     std::string_view body, const SendOptions& options) {
  GlobalInit();
  Easy curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail(Reason(method, url, "cannot make a request"));
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers)
    list = curl_slist_append(list, (name + ": " + value).c_str());
  // An empty Expect header keeps libcurl from announcing a larger body and waiting for "100
  // Continue" before it sends.
  list = curl_slist_append(list, "Expect:");
  // libcurl does not copy the list, so it has to live until the transfer has ended.
  HeaderList guard(list, curl_slist_free_all);

  Reply reply;
  HeadState head;
  BodySink sink{&reply.body};
  CURL* c = curl.get();
  CommonOptions(c, url, &head);
  std::string verb(method);
  // GET and HEAD ignore `body`.
  if (verb == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (verb == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // POSTFIELDS sends the body with any method; CUSTOMREQUEST names the method.
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The bytes are not copied, so the caller's view must stay valid during the call. The explicit
    // size allows zero bytes and a view without a terminator.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (verb != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  // Zero or less sets no limit on the whole transfer.
  if (options.timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  if (sink.overflow) return Fail(Reason(method, url, "response body too large"));
  if (rc != CURLE_OK) return Fail(Reason(method, url, curl_easy_strerror(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.status_text = std::move(head.status_text);
  return reply;
}

Status GetStream(const std::string& url, const StreamHandler& handler) {
  GlobalInit();
  Easy curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail(Reason("GET", url, "cannot make a request"));
  StreamState state{curl.get(), &handler, {}, false, {}};
  CURL* c = curl.get();
  CommonOptions(c, url, &state.head);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnStreamBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
  CURLcode rc = curl_easy_perform(c);
  // The handler's own error goes first, since libcurl would report only a failed write.
  if (state.failure) return Fail(state.failure);
  if (rc != CURLE_OK) return Fail(Reason("GET", url, curl_easy_strerror(rc)));
  // A reply without a body byte reaches the head here.
  return DeliverHead(&state);
}

}  // namespace corvex::http
