// The start command's peer list: the seeds of p2p.seeds, extended with the peers that a
// bootstrap seed's JSON-RPC service lists.
//
// SplitSeeds splits at commas and drops empty pieces, trimming nothing. The initial
// peers are the seeds (each once) and, when p2p.bootstrapSeeds names any, the
// "peer_urls" of "corvex.GetPeerURLs" ({"skip_nimbar_node": false}) at "http://" + a
// bootstrap seed drawn at random + "/rpc", each query bounded by the chain RPC client's
// rpc::client::kDefaultCallLimit; while that leaves the set empty, another
// draw is asked after a pause. The set is shuffled and cut to
// p2p.maxInitiallyAttemptedPeers.
//
// Thread safety: one call at a time per reader.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/config/reader.h"

namespace corvex::node::cmds {

std::vector<std::string> SplitSeeds(const std::string& text);

struct PeerQueryOptions {
  // Between two failed rounds of bootstrap queries.
  std::chrono::milliseconds retry_pause{3000};
};

std::vector<std::string> GetAdditionalInitialPeers(const std::vector<std::string>& seeds,
                                                   config::Reader& cfg,
                                                   const PeerQueryOptions& options = {});

}  // namespace corvex::node::cmds
