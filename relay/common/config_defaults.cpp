#include "relay/common/config_defaults.h"

namespace corvex::relay::common {

namespace {

// The maker's servers. They are documentation addresses (RFC 5737) and a reserved host
// name, so that a node that is not told where its collectors are sends nowhere that
// could answer; operators set the real ones.
constexpr char kBootstrapPeers[] =
    "/ip4/192.0.2.1/tcp/6666/ipfs/QmPWR4jUykSn9J8LdnZdZBGa1qVCvp1sbspudnvUGBy97r,"
    "/ip4/192.0.2.2/tcp/6666/ipfs/QmWeWG9tNAhjdU7AM2eMjC9G2AgG5exp3T2w6a2gcCsoQY,"
    "/ip4/192.0.2.3/tcp/6666/ipfs/QmQ3ADYumq5kcp4hHnzfzQNu8NguFh7S5ywzZq46iCyZFC";
constexpr char kLogServer[] = "192.0.2.10:12201";
constexpr char kMetricsServer[] = "192.0.2.10:7654";
constexpr char kDozizeServer[] = "192.0.2.10:8899";
constexpr char kRpcEndpoint[] = "https://rpc.corvex.example/rpc";

}  // namespace

void InitDefaultConfig(config::Reader& r) {
  r.SetDefault("path.config", ".");
  r.SetDefault("path.data", ".");
  r.SetDefault("network.port", "6666");
  r.SetDefault("network.bootstrap_peers", kBootstrapPeers);
  r.SetDefault("network.dht_server", false);
  r.SetDefault("wallet.password", "plorkit");
  r.SetDefault("rtmp.enabled", true);
  r.SetDefault("rtmp.listen_address", "127.0.0.1:1935");
  r.SetDefault("hls.enabled", true);
  r.SetDefault("http.listen_address", "127.0.0.1:7935");
  r.SetDefault("log", "*:error,Pubsub:debug,Network:info,Media:info");
  r.SetDefault("remote_log", true);
  r.SetDefault("remote_log_server", kLogServer);
  r.SetDefault("remote_metrics", true);
  r.SetDefault("remote_metrics_server", kMetricsServer);
  r.SetDefault("remote_metrics_report_interval_secs", 60);
  r.SetDefault("remote_dozize", true);
  r.SetDefault("remote_dozize_server", kDozizeServer);
  r.SetDefault("remote_dozize_report_interval_secs", 60);
  r.SetDefault("http_log_enabled", false);
  r.SetDefault("std_log_enabled", true);
  r.SetDefault("corvex.rpc_endpoint", kRpcEndpoint);
  r.SetDefault("corvex.chain_id", "mainnet");
}

void InitDefaultConfig() { InitDefaultConfig(config::Global()); }

}  // namespace corvex::relay::common
