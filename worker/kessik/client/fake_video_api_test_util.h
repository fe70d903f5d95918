// FakeVideoApi: the fake video API service (tests/interop/kessik_video_api_fake.mjs) run
// for the length of a test, with its stdin commands as methods. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/testkit/child_process.h"
#include "platform/testkit/testkit.h"
#include "worker/kessik/client/client.h"

namespace corvex::worker::kessik::client {

class FakeVideoApi {
 public:
  // Uploads land in upload_dir/<address>/<job ID>/<file name>.
  explicit FakeVideoApi(const std::filesystem::path& upload_dir)
      : child_({.argv = {"node", testkit::SourcePath("tests/interop/kessik_video_api_fake.mjs"),
                         upload_dir.string()},
                .cwd = testkit::SourcePath("tests/interop")}) {
    auto hello = child_.ReadLine(std::chrono::seconds(60));
    if (!hello) return;
    auto j = nlohmann::json::parse(*hello, nullptr, false);
    if (j.is_object() && j.contains("port")) port_ = j["port"].get<int>();
  }

  bool ok() const { return port_ > 0; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  KvarnUrls Urls() const {
    return {.KvarnReceiverRegisterUrl = base() + "/ostrelworker",
            .KvarnReceiverDRMKeyUrl = base() + "/key",
            .KvarnReceiverCommitUrl = base() + "/jobdone",
            .KvarnReceiverUploadUrl = base() + "/upload",
            .KvarnDispatcherDRMKEYUrl = "https://dispatch.test/",
            .KvarnReceiverUIInfoUrl = base() + "/get_ui_info"};
  }

  // Sends one command and gives its answer; a failed command fails the test.
  nlohmann::json Command(const nlohmann::json& cmd) {
    if (!child_.WriteLine(cmd.dump())) {
      ADD_FAILURE() << "fake video API gone before " << cmd.dump();
      return {};
    }
    auto line = child_.ReadLine(std::chrono::seconds(120));
    if (!line) {
      ADD_FAILURE() << "no answer from the fake video API to " << cmd.dump();
      return {};
    }
    auto j = nlohmann::json::parse(*line, nullptr, false);
    if (!j.is_object() || !j.value("ok", false))
      ADD_FAILURE() << "fake video API: " << cmd.dump() << " -> " << *line;
    return j;
  }

  void Reply(const std::string& route, int status, const std::string& body, int times = 1) {
    Command(
        {{"cmd", "reply"}, {"route", route}, {"status", status}, {"body", body}, {"times", times}});
  }
  void Hang(const std::string& route) { Command({{"cmd", "hang"}, {"route", route}}); }
  // Stops hanging `route` and answers the requests held there with `status` and `body`.
  void Release(const std::string& route, int status = 404, const std::string& body = "{}") {
    Command({{"cmd", "release"}, {"route", route}, {"status", status}, {"body", body}});
  }
  // GET `path` serves `file`; with cut >= 0 only that many bytes, then the connection drops.
  void Serve(const std::string& path, const std::filesystem::path& file, long cut = -1) {
    nlohmann::json c{{"cmd", "serve"}, {"path", path}, {"file", file.string()}};
    if (cut >= 0) c["cut"] = cut;
    Command(c);
  }
  // The requests recorded so far whose path starts with `prefix`.
  std::vector<nlohmann::json> Requests(const std::string& prefix = "") {
    std::vector<nlohmann::json> out;
    auto j = Command({{"cmd", "requests"}});
    if (!j.contains("requests")) return out;
    for (auto& r : j["requests"]) {
      if (r.value("path", "").starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
  // Bodies of the JSON POSTs to `prefix`, parsed.
  std::vector<nlohmann::json> Bodies(const std::string& prefix) {
    std::vector<nlohmann::json> out;
    for (auto& r : Requests(prefix))
      out.push_back(nlohmann::json::parse(r.value("body", "null"), nullptr, false));
    return out;
  }
  void Clear() { Command({{"cmd", "clear"}}); }
  // Waits until `count` requests to `prefix` have arrived.
  bool Wait(const std::string& prefix, int count, std::chrono::seconds limit) {
    auto j = Command(
        {{"cmd", "wait"}, {"path", prefix}, {"count", count}, {"timeoutMs", limit.count() * 1000}});
    return j.value("ok", false);
  }

 private:
  testkit::ChildProcess child_;
  int port_ = 0;
};

}  // namespace corvex::worker::kessik::client
