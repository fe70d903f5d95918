// NodeAnchor: the speed anchor of a benchmark that runs as a Node.js script in
// tests/interop and prints one JSON object of figures per operation (for example
// processor microseconds per call). Each Round() runs the script once; Best() gives each
// operation's smallest figure over the rounds so far, so that a burst of load on a shared
// machine does not decide the result. Use it as the peer side of RunAlternating
// (times_reporter.h):
//
//   corvex::bench::NodeAnchor anchor("bn254_mcl_anchor.mjs", {"300", "1"});
//   RunAlternating(argc, argv, 5, [&](int) { anchor.Round(); }, [&](const auto& r) {
//     if (anchor.ok()) std::printf("%.2f\n", r.FastestCpu("BM_X") / anchor.Best("x"));
//   });
//
// After a failed round (the script did not run, or printed no JSON object) the anchor
// stops running the script; ok() is then false and error() holds its output.
//
// Thread safety: one thread.
#pragma once

#include <algorithm>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "platform/testkit/testkit.h"

namespace corvex::bench {

class NodeAnchor {
 public:
  NodeAnchor(std::string script, std::vector<std::string> args)
      : script_(std::move(script)), args_(std::move(args)) {}

  void Round() {
    if (!ok_) return;
    auto res = corvex::testkit::RunNode(script_, args_);
    auto j = nlohmann::json::parse(res.output, nullptr, false);
    if (res.exit_code != 0 || !j.is_object()) {
      ok_ = false;
      error_ = res.output;
      return;
    }
    for (const auto& [op, v] : j.items()) {
      if (!v.is_number()) continue;
      double& best = best_.try_emplace(op, std::numeric_limits<double>::infinity()).first->second;
      best = std::min(best, v.get<double>());
    }
  }

  bool ok() const { return ok_ && !best_.empty(); }
  const std::string& error() const { return error_; }
  // The smallest figure of the operation; infinity when it never appeared.
  double Best(const std::string& op) const {
    auto it = best_.find(op);
    return it == best_.end() ? std::numeric_limits<double>::infinity() : it->second;
  }

 private:
  std::string script_;
  std::vector<std::string> args_;
  std::map<std::string, double> best_;
  bool ok_ = true;
  std::string error_;
};

}  // namespace corvex::bench
