/*
 * Sends the worker's calls to the video service and turns each answer into a result with an error
 * slot. The JSON calls all go out through PostJsonBody; registration and commit share PostJson
 * above it, while UI info and content keys decode reply types of their own. Failures to get a
 * readable answer are logged by WarnFailed and handed back to the caller. Only the commit wrapper
 * and the upload retry, and the upload runs its own loop over an http::Session instead of
 * PostJsonBody.
 */
#include "worker/kessik/client/client.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "chain/log/logger.h"
#include "platform/http/client.h"
#include "worker/kessik/client/bodies.h"

namespace corvex::worker::kessik::client {
namespace {

const http::Headers kJsonHeaders{{"Content-Type", "application/json; charset=UTF-8"}};

// The entry is built on the first call rather than when this file's globals are initialised, and
// the language guards that first call against concurrent threads.
const log::Entry& Log() {
  static const log::Entry entry = log::Standard();
  return entry;
}

// The body for a log line: a token or a signature in it is left out.
std::string LoggableBody(const std::string& body) {
  // Parsing with exceptions off yields a discarded value for bad JSON, which is_object() rejects,
  // so such a body is logged unchanged. Only top-level members are looked at:
  // {"name":"a","token":"t"} is logged as {"name":"a"}.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || (!j.contains("token") && !j.contains("signature"))) return body;
  j.erase("token");
  j.erase("signature");
  // The replace handler makes dump substitute invalid UTF-8 instead of throwing, so a log line
  // cannot end the call it describes.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A JSON POST: the service's content type, and the given time limit (0: none).
Expected<http::Reply> PostJsonBody(const std::string& url, const std::string& body,
                                   std::chrono::milliseconds timeout,
                                   const sync::Context* ctx = nullptr) {
  http::RequestOptions opts;
  opts.headers = kJsonHeaders;
  opts.body = body;
  opts.timeout = timeout;
  opts.ctx = ctx;
  return http::Send("POST", url, opts);
}

Error BackendError(const std::string& text) { return Error("error from Kvarn backend: " + text); }

// The warning for a call that failed: no answer, or an answer whose body cannot be read.
void WarnFailed(const Error& err, std::string_view no_answer, std::string_view unreadable) {
  // The client tests search the log for the prefix, a colon and the error text, so this format and
  // the prefixes passed in must change together with them.
  Log().Warnf("{}: {}", err.Is(http::kErrBodyRead) ? unreadable : no_answer, err.message());
}

}  // namespace

KvarnUrls SetupKvarnUrls(const config::Reader& cfg) {
  // Designated initialisers must follow the order in which KvarnUrls declares its fields; a
  // reordering there has to be repeated here.
  return KvarnUrls{
      .KvarnReceiverRegisterUrl = cfg.GetString("url.kvarnReceiverRegisterUrl"),
      .KvarnReceiverDRMKeyUrl = cfg.GetString("url.kvarnReceiverDRMKeyUrl"),
      .KvarnReceiverCommitUrl = cfg.GetString("url.kvarnReceiverCommitUrl"),
      .KvarnReceiverUploadUrl = cfg.GetString("url.kvarnReceiverUploadUrl"),
      .KvarnDispatcherDRMKEYUrl = cfg.GetString("url.kvarnDispatcherDRMKEYUrl"),
      .KvarnReceiverUIInfoUrl = cfg.GetString("url.kvarnReceiverUIInfoUrl"),
  };
}

KvarnClient::KvarnClient(KvarnUrls urls, Options options)
    : urls_(std::move(urls)), options_(options) {}

CallResult KvarnClient::PostJson(const std::string& url, const std::string& body,
                                 std::string_view unreadable, const sync::Context& ctx) const {
  auto reply = PostJsonBody(url, body, options_.call_timeout, &ctx);
  if (!reply) {
    WarnFailed(reply.error(), "failed to create handshake request", unreadable);
    return {{}, reply.error()};
  }
  // Decoding comes before the error check, so a caller gets the decoded fields beside the error. A
  // transport failure, in contrast, returns an empty reply.
  CallResult out{DecodeKvarnResponse(reply->body), {}};
  if (!out.reply.Error.empty()) out.err = BackendError(out.reply.Error);
  return out;
}

CallResult KvarnClient::KvarnBackendRegisterAPI(const std::string& body,
                                                const sync::Context& ctx) const {
  // A registration body may carry a token and a signature, so the log gets the filtered copy while
  // the original is posted.
  Log().Infof("Calling KvarnBackendRegisterAPI, json {}\n", LoggableBody(body));
  return PostJson(urls_.KvarnReceiverRegisterUrl, body, "failed to parse reponse", ctx);
}

CallResult KvarnClient::PostCallKvarnReceiver(const std::string& body,
                                              const sync::Context& ctx) const {
  Log().Infof("PostCallKvarnReceiver, json {}\n", LoggableBody(body));
  return PostJson(urls_.KvarnReceiverCommitUrl, body, "failed to create parse reponse", ctx);
}

CallResult KvarnClient::PostCallKvarnReceiverWithRetry(const std::string& body,
                                                       const sync::Context& ctx) const {
  CallResult last;
  for (int i = 0; i < options_.max_retry; ++i) {
    last = PostCallKvarnReceiver(body, ctx);
    if (!last.err) return last;
    // A false return means ctx ended the wait: its error then replaces the backend's, but the last
    // reply is kept. With the defaults, five failures add 5 x 2000 ms = 10 s of waiting.
    if (!sync::SleepFor(ctx, options_.retry_wait)) return {last.reply, ctx.Err()};
  }
  return last;
}

UIInfoResult KvarnClient::GetUIInfo(const std::string& address, const sync::Context& ctx) const {
  auto reply =
      PostJsonBody(urls_.KvarnReceiverUIInfoUrl, UIInfoBody(address), options_.call_timeout, &ctx);
  if (!reply) {
    WarnFailed(reply.error(), "failed to create handshake request", "failed to parse reponse");
    return {{}, 0, reply.error()};
  }
  UIInfo info = DecodeUIInfo(reply->body);
  // Describe must run before the next statement moves RecentJobs out of info.
  Log().Infof("reponse from UI info {}\n", Describe(info));
  UIInfoResult out{std::move(info.RecentJobs), info.PendingZolt, {}};
  if (!info.Error.empty()) out.err = BackendError(info.Error);
  return out;
}

Expected<std::vector<DRMKey>> KvarnClient::PostForDRMKeys(const std::string& body,
                                                          const sync::Context& ctx) const {
  Log().Infof("PostCallKvarnReceiverForKey, json {}\n", body);
  auto reply = PostJsonBody(urls_.KvarnReceiverDRMKeyUrl, body, std::chrono::milliseconds(0), &ctx);
  if (!reply) {
    WarnFailed(reply.error(), "failed to create get drm key request",
               "failed to parse drm key reponse");
    return Fail(reply.error());
  }
  DRMKeyResponse keys = DecodeDRMKeyResponse(reply->body);
  // Only the number of keys is logged, which keeps the key values out of the log.
  Log().Infof("drm key reply received with {} key(s)", keys.Drmkeys.size());
  // A returned member is not moved implicitly; without std::move the vector would be copied.
  return std::move(keys.Drmkeys);
}

Status KvarnClient::UploadMultiPartForm(const std::filesystem::path& folder,
                                        const std::string& job_id, const std::string& address,
                                        const sync::Context& ctx) const {
  Log().Infof("uploading folder {} for job {}\n", folder.string(), job_id);
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  // The error_code forms report failure through ec instead of throwing. An error partway through
  // the listing also reaches the branch below, so names already gathered are dropped and nothing
  // is sent.
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) {
    Log().Errorf("failed to read dir {}, error is {}", folder.string(), ec.message());
    return {};
  }
  // Directory iteration has no specified order; sorting makes the sequence of requests repeatable.
  std::sort(names.begin(), names.end());
  const std::string url = urls_.KvarnReceiverUploadUrl + "/" + address + "/" + job_id;

  // One session for the whole upload: the files go one after another over the connection
  // that the first one opened, not each over a new one.
  http::Session session;
  for (const auto& name : names) {
    Error last;
    for (int attempt = 0; attempt < options_.max_retry; ++attempt) {
      // Clears the previous attempt's error; otherwise a success after a failure would still look
      // failed at the check below.
      last = {};
      // The file is read as the request goes out, not copied into memory first.
      http::FormPart part;
      part.name = "input";
      part.file = folder / name;
      part.filename = name;
      part.content_type = "application/octet-stream";
      http::RequestOptions opts;
      opts.timeout = options_.upload_timeout;
      opts.ctx = &ctx;
      auto reply = session.SendForm("POST", url, {part}, opts);
      if (!reply) {
        last = reply.error();
      } else if (reply->status < 200 || reply->status > 299) {
        Log().Errorf("bad status: {}, response: {}", reply->status_text, reply->body);
        // The response text goes to the log only; the returned error carries the file name and the
        // status text.
        last = Error("upload " + name + ": bad status: " + reply->status_text);
      }
      if (!last) break;
      // The wait also follows the last attempt. With the defaults, one file can hold the upload
      // for about 5 x (90 + 2) = 460 s before it gives up.
      if (!sync::SleepFor(ctx, options_.retry_wait)) return Fail(ctx.Err());
    }
    // Later files are not sent after this return, and files already accepted are not withdrawn, so
    // a failed upload can leave part of the folder at the service.
    if (last) return Fail(last);
  }
  return {};
}

}  // namespace corvex::worker::kessik::client
