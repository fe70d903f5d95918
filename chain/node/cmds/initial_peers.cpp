/*
 * Gathers the addresses a node tries first. The given seeds go into a set, and each round draws
 * one bootstrap seed, asks it over HTTP and adds the addresses it lists. Rounds repeat only while
 * the set is empty; a random sample of it, limited by the configured cap, is the result.
 */
#include "chain/node/cmds/initial_peers.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "chain/log/logger.h"
#include "chain/log/sample.h"
#include "chain/rpc/client/client.h"
#include "platform/rpc/value.h"

namespace corvex::node::cmds {

std::vector<std::string> SplitSeeds(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The <= lets the last piece through the same code, and start = size + 1 then ends the loop. For
  // "a:1,,b:2" start is 0, 4, 5 and then 9: the piece at 4 is empty and skipped.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> GetAdditionalInitialPeers(const std::vector<std::string>& seeds,
                                                   config::Reader& cfg,
                                                   const PeerQueryOptions& options) {
  const log::Entry logger = log::Standard();
  std::set<std::string> set(seeds.begin(), seeds.end());
  for (bool first = true;; first = false) {
    auto bootstrap = SplitSeeds(cfg.GetString("p2p.bootstrapSeeds"));
    // This leaves the loop even with an empty set, so the result can be an empty list.
    if (bootstrap.empty()) {
      logger.Warn(
          "No bootstrap seeds found in config.yaml, ombrel may not be able to connect to the "
          "nimbar network");
      break;
    }
    if (!first) std::this_thread::sleep_for(options.retry_pause);
    const std::string& seed = bootstrap[log::ReseedAndDraw(bootstrap.size())];
    std::string url = "http://" + seed + "/rpc";
    logger.Infof("Query {} for initial peers", url);
    rpc::client::HTTPClient client(url);
    netrpc::ValueOf<nlohmann::json> result;
    auto st = client.Call("corvex.GetPeerURLs",
                          nlohmann::json::array({{{"skip_nimbar_node", false}}}), &result);
    if (!st) {
      if (st.error().Is(rpc::client::ErrResponseError)) {
        logger.Warnf("Failed to retrieve peers: {}\n", st.error().message());
      } else {
        logger.Warnf("Failed to get peers: {}\n", st.error().message());
      }
    } else if (const auto& r = result.value(); r.is_object() && r.contains("peer_urls")) {
      const auto& urls = r["peer_urls"];
      // The list is taken whole or not at all: one element that is not a string rejects it, as
      // get<std::string>() would throw on it.
      bool readable = urls.is_array();
      if (readable) {
        for (const auto& u : urls) readable = readable && u.is_string();
      }
      if (!readable) {
        logger.Warnf("Failed to parse server response: {}\n{}\n",
                     "peer_urls is not a list of texts", r.dump());
      } else {
        for (const auto& u : urls) set.insert(u.get<std::string>());
      }
    }
    // With seeds given, one round is enough whatever came of the query. Without them a failed
    // call, an unreadable reply or an empty list leads to another round, with no limit on their
    // number.
    if (!set.empty()) break;
  }
  std::vector<std::string> peers(set.begin(), set.end());
  int64_t cap = cfg.GetInt("p2p.maxInitiallyAttemptedPeers");
  auto chosen = log::Sample(peers, static_cast<int>(cap));
  std::vector<std::string> out(chosen.begin(), chosen.end());
  logger.Infof("Initial peers: [{}]", fmt::join(out, " "));
  return out;
}

}  // namespace corvex::node::cmds
