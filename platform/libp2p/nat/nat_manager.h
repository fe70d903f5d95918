// NatManager: the stack's NAT port mapper for the host (host::PortMapper). In the
// background it looks for the Internet gateway (UPnP, then NAT-PMP); when it finds one, it
// maps each TCP listen port on IPv4 (except loopback listeners, which no gateway can reach) to
// the same external port where the gateway allows, announces /ip4/<external IP>/tcp/<port>
// for each mapping, renews the mappings every `renew` and removes them at Close. With no
// gateway it logs that once and maps nothing: the host's addresses stay as they are.
//
// Thread safety: as host::PortMapper; WaitReady may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/libp2p/host/port_mapper.h"
#include "platform/nat/gateway.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"

namespace corvex::libp2p::nat {

using namespace std::chrono_literals;

struct NatOptions {
  // Finds the gateway; corvex::nat::DiscoverGateway with its defaults when unset.
  std::function<Expected<std::unique_ptr<corvex::nat::Gateway>>(const sync::Context&)> discover;
  std::chrono::seconds lifetime{3600};
  sync::Duration renew = 20min;
  std::string description = "corvex";
  // Loopback listeners stand in for LAN ones (for tests, which listen on 127.0.0.1 alone).
  bool map_loopback = false;
  // Where the manager's log lines go; stderr when unset.
  std::function<void(const std::string&)> log;
};

class NatManager : public host::PortMapper {
 public:
  explicit NatManager(NatOptions options = {});
  ~NatManager() override;
  NatManager(const NatManager&) = delete;
  NatManager& operator=(const NatManager&) = delete;

  void Start(const std::vector<Multiaddr>& listen) override;
  std::vector<Multiaddr> ExternalAddrs() const override;
  void Close() override;

  // Waits until the gateway search is over (found or not); whether it is over.
  bool WaitReady(std::chrono::milliseconds timeout);
  bool has_gateway() const;

 private:
  struct Mapping {
    uint16_t internal, external;
  };
  void Run(std::vector<Multiaddr> listen);
  void MapAll();
  void Log(const std::string& line) const;

  const NatOptions opts_;
  sync::Context stop_ctx_;
  sync::CancelFunc stop_;
  std::vector<uint16_t> ports_;                    // task only
  std::unique_ptr<corvex::nat::Gateway> gateway_;  // task only, until Close

  mutable std::mutex mu_;
  std::condition_variable ready_cv_;
  bool ready_ = false, found_ = false, closed_ = false;
  std::vector<Mapping> mappings_;
  std::vector<Multiaddr> external_;

  sync::TaskGroup tasks_;
};

}  // namespace corvex::libp2p::nat
