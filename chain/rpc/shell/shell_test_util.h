// For tests that need a JSON-RPC service on the network: stand-in records that take and
// give raw JSON, and an RPC server shell on 127.0.0.1 with a free port, serving until the
// object goes. Test code only.
//
//   netrpc::Server rpc;  ... rpc.Register("ombrel", svc) ...
//   shell::testutil::LocalShell shell(&rpc);
//   RunStatus(shell.url());
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "chain/rpc/shell/shell.h"
#include "platform/config/reader.h"
#include "platform/rpc/server.h"

namespace corvex::rpc::shell::testutil {

// An argument record that keeps whatever JSON it was given.
struct AnyArgs : netrpc::Ctx {
  nlohmann::json raw;
};
inline void from_json(const nlohmann::json& j, AnyArgs& a) { a.raw = j; }
// A reply record that is the JSON it holds.
struct RawReply {
  nlohmann::json v;
};
inline void to_json(nlohmann::json& j, const RawReply& r) { j = r.v; }

class LocalShell {
 public:
  explicit LocalShell(netrpc::Server* rpc, int64_t max_connections = 10,
                      int64_t timeout_secs = 60) {
    cfg_.SetDefault("rpc.address", "127.0.0.1");
    cfg_.SetDefault("rpc.port", "0");
    cfg_.SetDefault("rpc.maxConnections", max_connections);
    cfg_.SetDefault("rpc.timeoutSecs", timeout_secs);
    shell_ = std::make_unique<RpcServerShell>(rpc, &cfg_);
    EXPECT_TRUE(shell_->Listen()) << "the shell could not listen";
    auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
    cancel_ = cancel;
    shell_->Start(ctx);
  }
  ~LocalShell() {
    cancel_();
    shell_.reset();
  }
  LocalShell(const LocalShell&) = delete;
  LocalShell& operator=(const LocalShell&) = delete;

  uint16_t port() const { return shell_->port(); }
  std::string hostport() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string url(const std::string& path = "/rpc") const { return "http://" + hostport() + path; }

 private:
  config::Reader cfg_;
  std::unique_ptr<RpcServerShell> shell_;
  sync::CancelFunc cancel_;
};

}  // namespace corvex::rpc::shell::testutil
