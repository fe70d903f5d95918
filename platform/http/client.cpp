#include "platform/http/client.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

namespace corvex::http {

const Error kErrBodyRead("http: the answer's body could not be read");

namespace {

constexpr long kDownloadPiece = 256 * 1024;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body = nullptr;  // in memory, capped
  int file = -1;                // or into a file descriptor
  const RequestOptions* options = nullptr;
  CURL* curl = nullptr;
  std::string status_text{};
  // The head of the answer being received is complete, and it is the final answer (not a
  // 1xx, nor a redirect that is followed); cleared by each new status line.
  bool final_head = false;
  bool location_seen = false;
  bool head_seen = false;
  bool overflow = false;
  bool write_failed = false;
  Error callback_error{};
};

// The head of the answer is taken once, before the first body byte (or at the end when
// the body is empty). Bodies of redirects that are followed never reach the sink.
bool TakeHead(Sink* sink) {
  if (sink->head_seen) return true;
  sink->head_seen = true;
  if (!sink->options || !sink->options->on_head) return true;
  long status = 0;
  curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
  auto st = sink->options->on_head(status, sink->status_text);
  if (!st) {
    sink->callback_error = st.error();
    return false;
  }
  return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    size_t sp = line.find(' ');
    sink->status_text = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    sink->final_head = false;
    sink->location_seen = false;
  } else if (StartsWithNoCase(line, "location:")) {
    sink->location_seen = true;
  } else if (line.empty()) {
    // The head is complete. curl goes on to another answer after a 1xx, and after a
    // redirect that it follows.
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    bool followed = sink->options && sink->options->follow_redirects && status >= 300 &&
                    status < 400 && sink->location_seen;
    sink->final_head = status >= 200 && !followed;
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  return sink->options && sink->options->ctx && sink->options->ctx->Done() ? 1 : 0;
}

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (!TakeHead(sink)) return 0;
  if (sink->options && sink->options->on_body) {
    auto st = sink->options->on_body(std::string_view(data, len));
    if (!st) {
      sink->callback_error = st.error();
      return 0;
    }
    return len;
  }
  if (sink->file >= 0) {
    // Straight from curl's buffer to the file: no stream buffer in between.
    for (size_t done = 0; done < len;) {
      ssize_t n = ::write(sink->file, data + done, len - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        sink->write_failed = true;
        return 0;
      }
      done += static_cast<size_t>(n);
    }
    return len;
  }
  if (sink->body->size() + len > kMaxResponseBody) {
    sink->overflow = true;
    return 0;  // makes curl stop with a write error
  }
  sink->body->append(data, len);
  return len;
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using Mime = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;

// One request on a session's easy handle, set up with what every request shares. The
// handle starts from its defaults (only its connections and caches stay from the request
// before) and is put back to them when the exchange ends, so that it keeps no pointer to
// this exchange's headers, form or sink.
struct Exchange {
  explicit Exchange(CURL* handle) : curl(handle) {}
  ~Exchange() {
    if (curl) curl_easy_reset(curl);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  CURL* const curl;  // the session's; null when it could not be made
  HeaderList headers{nullptr, curl_slist_free_all};
  std::string what;  // "http: GET <url>"
  const RequestOptions* options = nullptr;

  bool Init(std::string_view method, const std::string& url, const RequestOptions& options) {
    what = "http: " + std::string(method) + " " + url;
    this->options = &options;
    if (!curl) return false;
    curl_slist* list = nullptr;
    for (const auto& [name, value] : options.headers)
      list = curl_slist_append(list, (name + ": " + value).c_str());
    // libcurl adds "Expect: 100-continue" to large bodies; servers need not know it.
    list = curl_slist_append(list, "Expect:");
    headers.reset(list);
    CURL* c = curl;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    if (options.direct) curl_easy_setopt(c, CURLOPT_PROXY, "");
    if (options.follow_redirects) {
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    if (options.timeout.count() > 0)
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    if (method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    }
    return true;
  }

  void SetBody(std::string_view body) {
    CURL* c = curl;
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }

  Expected<long> Perform(Sink& sink) {
    CURL* c = curl;
    sink.options = options;
    sink.curl = c;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
    if (options->ctx) {
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
    }
    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK && !TakeHead(&sink)) return tl::unexpected(sink.callback_error);
    if (sink.callback_error) return tl::unexpected(sink.callback_error);
    if (rc == CURLE_ABORTED_BY_CALLBACK && options->ctx && options->ctx->Done())
      return Fail(Error::Wrap(options->ctx->Err(), what + ": " + options->ctx->Err().message()));
    if (sink.overflow) return Fail(Error::OfKind(kErrBodyRead, what + ": response body too large"));
    if (sink.write_failed) return Fail(what + ": cannot write the body to its file");
    if (rc != CURLE_OK) {
      std::string why = what + ": " + curl_easy_strerror(rc);
      if (sink.final_head) return Fail(Error::OfKind(kErrBodyRead, std::move(why)));
      return Fail(std::move(why));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  // The exchange with its body kept in memory.
  Expected<Reply> PerformIntoReply() {
    Reply reply;
    Sink sink{.body = &reply.body};
    auto status = Perform(sink);
    if (!status) return tl::unexpected(status.error());
    reply.status = *status;
    reply.status_text = std::move(sink.status_text);
    return reply;
  }
};

}  // namespace

struct Session::Handle {
  Handle() : curl((GlobalInit(), curl_easy_init())) {}
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
  CURL* const curl;
};

Session::Session() : handle_(std::make_unique<Handle>()) {}
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

Expected<Reply> Session::Send(std::string_view method, const std::string& url,
                              const RequestOptions& options) {
  Exchange x(handle_ ? handle_->curl : nullptr);
  if (!x.Init(method, url, options)) return Fail(x.what + ": cannot make a request");
  if (!options.body.empty() || (method != "GET" && method != "HEAD")) x.SetBody(options.body);
  return x.PerformIntoReply();
}

Expected<Reply> Session::SendForm(std::string_view method, const std::string& url,
                                  const std::vector<FormPart>& parts,
                                  const RequestOptions& options) {
  Exchange x(handle_ ? handle_->curl : nullptr);
  if (!x.Init(method, url, options)) return Fail(x.what + ": cannot make a request");
  Mime mime(curl_mime_init(x.curl), curl_mime_free);
  if (!mime) return Fail(x.what + ": cannot make a form");
  for (const auto& part : parts) {
    curl_mimepart* p = curl_mime_addpart(mime.get());
    curl_mime_name(p, part.name.c_str());
    if (!part.file.empty()) {
      std::error_code ec;
      if (!std::filesystem::is_regular_file(part.file, ec))
        return Fail(x.what + ": cannot read " + part.file.string());
      if (curl_mime_filedata(p, part.file.c_str()) != CURLE_OK)
        return Fail(x.what + ": cannot read " + part.file.string());
      std::string filename = part.filename.empty() ? part.file.filename().string() : part.filename;
      curl_mime_filename(p, filename.c_str());
    } else {
      curl_mime_data(p, part.value.data(), part.value.size());
      if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
    }
    if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
  }
  curl_easy_setopt(x.curl, CURLOPT_MIMEPOST, mime.get());
  // CURLOPT_MIMEPOST makes the request a POST; another method keeps its name.
  if (method != "POST") curl_easy_setopt(x.curl, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  return x.PerformIntoReply();
}

Expected<long> Session::Download(const std::string& url, const std::filesystem::path& dest,
                                 const RequestOptions& given) {
  RequestOptions options = given;
  options.on_body = nullptr;  // the body goes into the file
  Exchange x(handle_ ? handle_->curl : nullptr);
  if (!x.Init("GET", url, options)) return Fail(x.what + ": cannot make a request");
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(x.what + ": cannot create " + dest.string());
  // Larger pieces than curl's default 16 KiB: fewer reads from the socket and writes to
  // the file for a large body.
  curl_easy_setopt(x.curl, CURLOPT_BUFFERSIZE, kDownloadPiece);
  Sink sink{.file = fd};
  auto status = x.Perform(sink);
  bool closed = ::close(fd) == 0;
  if (!status || !closed) {
    std::error_code ec;
    std::filesystem::remove(dest, ec);
    if (!status) return tl::unexpected(status.error());
    return Fail(x.what + ": cannot write " + dest.string());
  }
  return *status;
}

Expected<Reply> Send(std::string_view method, const std::string& url,
                     const RequestOptions& options) {
  return Session().Send(method, url, options);
}

Expected<Reply> Get(const std::string& url, const RequestOptions& options) {
  return Send("GET", url, options);
}

Expected<Reply> Post(const std::string& url, const Headers& headers, std::string_view body) {
  return Send("POST", url, {.headers = headers, .body = body});
}

Expected<Reply> SendForm(std::string_view method, const std::string& url,
                         const std::vector<FormPart>& parts, const RequestOptions& options) {
  return Session().SendForm(method, url, parts, options);
}

Expected<long> Download(const std::string& url, const std::filesystem::path& dest,
                        const RequestOptions& options) {
  return Session().Download(url, dest, options);
}

}  // namespace corvex::http
