// FakeEndpoint: the fake chain RPC endpoint of tests/interop/chain_rpc_fake.mjs (jayson
// over HTTP, a ws server) run as a child process for the length of a test. The child
// reads its standard input until the end, so it also goes when the test binary dies.
// Test code only.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/testkit/child_process.h"
#include "platform/testkit/testkit.h"

namespace corvex::rpc::client::testutil {

class FakeEndpoint {
 public:
  FakeEndpoint()
      : child_({.argv = {"node", "chain_rpc_fake.mjs"},
                .cwd = corvex::testkit::SourcePath("tests/interop")}) {
    // "ready <port>", within 60 seconds.
    auto line = child_.ReadLine(std::chrono::seconds(60));
    if (line && line->rfind("ready ", 0) == 0) port_ = std::stoi(line->substr(6));
  }

  bool ok() const { return port_ > 0; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string WsUrl() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

 private:
  corvex::testkit::ChildProcess child_;
  int port_ = 0;
};

}  // namespace corvex::rpc::client::testutil
