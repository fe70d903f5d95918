// FakeRenderService: a render-job service on 127.0.0.1 for the render worker's tests.
//
//   POST /v1/workers/register       records the body; answers a worker record whose
//                                   "is_enabled" is the request's (or a forced value)
//   GET  /v1/balances/pending       the balances set by the test (a JSON text)
//   GET  /v1/jobs/past              the past jobs set by the test (a JSON text)
//   GET  /v1/jobs/current           the current-jobs answer set by the test; a job handed
//                                   out stays in it until its status is "finished" or
//                                   "failed", as a real service would keep it assigned
//   PUT  /v1/jobs/<id>/status       records the body in order
//   GET  /files/<name>              a file body set by the test
//   GET  /moved/<name>              302 to /files/<name>
//   PUT  /upload/<name>             records the upload's file part; answers 200
// Any other request gets 404. Every request is recorded as "<METHOD> <target>".
//
// Test code only. Thread safety: the handler runs on the server's threads; every member
// function locks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/local_server_test_util.h"

namespace corvex::testing_ruskel {

namespace bhttp = boost::beast::http;

class FakeRenderService {
 public:
  FakeRenderService()
      : server_([this](auto& res, const auto& req, const auto&) { Handle(res, req); }) {}

  bool ok() const { return server_.port() != 0; }
  std::string url() const { return server_.Url(""); }

  void SetCurrentJobs(std::string json_text) {
    std::lock_guard lock(mu_);
    current_ = std::move(json_text);
  }
  void SetPastJobs(std::string json_text) {
    std::lock_guard lock(mu_);
    past_ = std::move(json_text);
  }
  void SetBalances(std::string json_text) {
    std::lock_guard lock(mu_);
    balances_ = std::move(json_text);
  }
  void SetFile(const std::string& name, std::string body) {
    std::lock_guard lock(mu_);
    files_[name] = std::move(body);
  }
  // The "is_enabled" of every registration reply from now on; nullopt echoes the request.
  void ForceEnabled(std::optional<bool> v) {
    std::lock_guard lock(mu_);
    force_enabled_ = v;
  }
  // Refuse every request with a dropped connection (nothing is answered).
  void SetDown(bool down) {
    std::lock_guard lock(mu_);
    down_ = down;
  }

  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<nlohmann::json> Registrations() {
    std::lock_guard lock(mu_);
    return registrations_;
  }
  std::vector<nlohmann::json> StatusReports() {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  std::map<std::string, std::string> Uploads() {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  size_t Count(const std::string& prefix) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& r : requests_) n += r.rfind(prefix, 0) == 0;
    return n;
  }

  // Waits until `cond` holds over the service's records, at most `limit`.
  bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      lock.unlock();
      bool held = cond();
      lock.lock();
      return held;
    });
  }

 private:
  void Handle(http::Response& res, const http::Request& req) {
    std::unique_lock lock(mu_);
    const std::string target(req.target());
    const std::string method(req.method_string());
    requests_.push_back(method + " " + target);
    cv_.notify_all();
    if (down_) throw std::runtime_error("down");  // the server drops the connection
    const std::string path = target.substr(0, target.find('?'));
    res.result(bhttp::status::ok);
    res.set(bhttp::field::content_type, "application/json");
    if (method == "POST" && path == "/v1/workers/register") {
      auto body = nlohmann::json::parse(req.body(), nullptr, false);
      registrations_.push_back(body);
      bool enabled = force_enabled_.value_or(body.is_object() && body.value("is_enabled", false));
      res.body() = nlohmann::json{
          {"address", body.is_object() ? body.value("address", "") : ""},
          {"status", body.is_object() ? body.value("status", "") : ""},
          {"block_status", "legitimate"},
          {"is_enabled",
           enabled}}.dump();
    } else if (method == "GET" && path == "/v1/balances/pending") {
      res.body() = balances_;
    } else if (method == "GET" && path == "/v1/jobs/past") {
      res.body() = past_;
    } else if (method == "GET" && path == "/v1/jobs/current") {
      res.body() = current_;
    } else if (method == "PUT" && path.starts_with("/v1/jobs/") && path.ends_with("/status")) {
      auto body = nlohmann::json::parse(req.body(), nullptr, false);
      body["job"] = path.substr(9, path.size() - 9 - 7);
      statuses_.push_back(body);
      std::string status = body.value("status", "");
      if (status == "finished" || status == "failed") current_ = "[]";
      res.body() = "{}";
    } else if (method == "GET" && path.starts_with("/files/") && files_.count(path.substr(7))) {
      res.set(bhttp::field::content_type, "application/octet-stream");
      res.body() = files_[path.substr(7)];
    } else if (method == "GET" && path.starts_with("/moved/")) {
      res.result(bhttp::status::found);
      res.set(bhttp::field::location, "/files/" + path.substr(7));
      res.body() = "";
    } else if (method == "PUT" && path.starts_with("/upload/")) {
      uploads_[path.substr(8)] = FilePart(req);
      res.body() = "";
    } else {
      res.result(bhttp::status::not_found);
      res.body() = "{\"detail\":\"Not Found\"}";
    }
    cv_.notify_all();
  }

  // The content of the multipart body's first part.
  static std::string FilePart(const http::Request& req) {
    std::string type(req[bhttp::field::content_type]);
    auto b = type.find("boundary=");
    if (b == std::string::npos) return "";
    std::string boundary = "--" + type.substr(b + 9);
    const std::string& body = req.body();
    auto start = body.find("\r\n\r\n", body.find(boundary));
    if (start == std::string::npos) return "";
    start += 4;
    auto end = body.find("\r\n" + boundary, start);
    return end == std::string::npos ? "" : body.substr(start, end - start);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  std::vector<nlohmann::json> registrations_, statuses_;
  std::map<std::string, std::string> files_, uploads_;
  std::string current_ = "[]", past_ = "[]", balances_ = "[]";
  std::optional<bool> force_enabled_;
  bool down_ = false;
  http::testutil::LocalServer server_;  // last: stopped first
};

}  // namespace corvex::testing_ruskel
