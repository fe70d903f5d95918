// FakeEndpoint: the fake chain RPC endpoint of tests/interop/chain_rpc_fake.mjs (jayson
// over HTTP, a ws server) run as a child process for the length of a test. The child
// reads its standard input until the end, so it also goes when the test binary dies.
// Test code only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/testing/testing.h"

namespace corvex::rpc::client::testutil {

class FakeEndpoint {
 public:
  FakeEndpoint() {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return;
    std::string dir = corvex::testing::SourcePath("tests/interop").string();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(in[0], 0);
      close(out[0]);
      close(in[1]);
      if (chdir(dir.c_str()) != 0) _exit(126);
      execlp("node", "node", "chain_rpc_fake.mjs", nullptr);
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
    // "ready <port>\n", within 60 seconds.
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) return;
      char buf[256];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return;
      line.append(buf, static_cast<size_t>(n));
    }
    if (line.rfind("ready ", 0) == 0) port_ = std::stoi(line.substr(6));
  }
  ~FakeEndpoint() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) close(out_);
  }
  FakeEndpoint(const FakeEndpoint&) = delete;
  FakeEndpoint& operator=(const FakeEndpoint&) = delete;

  bool ok() const { return port_ > 0; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string WsUrl() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  int port_ = 0;
};

}  // namespace corvex::rpc::client::testutil
