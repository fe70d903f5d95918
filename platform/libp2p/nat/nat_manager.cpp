/*
 * Keeps a gateway's port mappings alive from a single background task. Start launches Run, which
 * collects the ports, looks for a gateway, wakes waiters and then calls MapAll once per renewal
 * period until stopped. The port list and the gateway belong to that task, while mu_ guards the
 * flags and the published results that other threads read. Close stops the task first and only
 * then uses the gateway to remove the mappings.
 */
#include "platform/libp2p/nat/nat_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

namespace corvex::libp2p::nat {

namespace {

// The TCP port of an IPv4 listen address that a gateway could forward to; 0 when none.
uint16_t MappablePort(const Multiaddr& a, bool loopback_too) {
  auto ip = a.ValueFor(proto::kIp4);
  auto tcp = a.ValueFor(proto::kTcp);
  // The sizes must be checked before the bytes are indexed below.
  if (!ip || !tcp || ip->size() != 4 || tcp->size() != 2) return 0;
  if ((*ip)[0] == 127 && !loopback_too) return 0;
  return static_cast<uint16_t>((*tcp)[0] << 8 | (*tcp)[1]);
}

}  // namespace

NatManager::NatManager(NatOptions options) : opts_(std::move(options)) {
  std::tie(stop_ctx_, stop_) = sync::WithCancel(sync::Context());
}

NatManager::~NatManager() { Close(); }

void NatManager::Log(const std::string& line) const {
  if (opts_.log) {
    opts_.log(line);
  } else {
    std::cerr << line << "\n";
  }
}

void NatManager::Start(const std::vector<Multiaddr>& listen) {
  // The task gets its own copy of the list, since it may outlive this call.
  auto started = tasks_.Go([this, listen] { Run(listen); });
  if (started) return;
  // The host goes on without port mappings, as when no gateway answers.
  Log("nat: no port mapping: " + started.error().message());
  // With no task to run, the search counts as over, so WaitReady returns at once instead of
  // sitting out its timeout.
  std::lock_guard lock(mu_);
  ready_ = true;
  found_ = false;
  ready_cv_.notify_all();
}

void NatManager::Run(std::vector<Multiaddr> listen) {
  for (const auto& a : listen) {
    uint16_t p = MappablePort(a, opts_.map_loopback);
    // Port 0 means not mappable. Listeners on different addresses that share a port get one
    // mapping.
    if (p && std::find(ports_.begin(), ports_.end(), p) == ports_.end()) ports_.push_back(p);
  }
  auto gw = opts_.discover
                ? opts_.discover(stop_ctx_)
                : corvex::nat::DiscoverGateway(corvex::nat::DiscoverOptions{}, stop_ctx_);
  // The failure is logged before waiters are woken, so that whoever waited for the
  // search finds its outcome in the log as well.
  if (!gw && !stop_ctx_.Done()) Log("nat: no port mapping: " + gw.error().message());
  {
    std::lock_guard lock(mu_);
    ready_ = true;
    found_ = gw.has_value();
    ready_cv_.notify_all();
  }
  if (!gw) return;
  gateway_ = std::move(*gw);
  Log("nat: found a " + gateway_->Type() + " gateway");
  while (true) {
    MapAll();
    // A true result is taken as the stop signal; otherwise the period has passed and the mappings
    // are renewed.
    if (stop_ctx_.WaitFor(opts_.renew)) break;
  }
}

// One pass over the ports. Results gather in local lists and replace the published ones at the
// end, so mu_ is not held during gateway calls and readers see the previous set meanwhile. A port
// refused in this pass drops out of both lists.
void NatManager::MapAll() {
  auto ip = gateway_->ExternalIp();
  if (!ip) Log("nat: " + ip.error().message());
  std::vector<Mapping> maps;
  std::vector<Multiaddr> ext;
  for (uint16_t port : ports_) {
    if (stop_ctx_.Done()) return;
    auto granted = gateway_->AddMapping(corvex::nat::Protocol::kTcp, port, port, opts_.description,
                                        opts_.lifetime);
    if (!granted) {
      Log(fmt::format("nat: port {} not mapped: {}", port, granted.error().message()));
      continue;
    }
    // The granted port may differ from the one asked for, and Close needs it to delete the
    // mapping.
    maps.push_back({port, *granted});
    // Without an external IP the mapping is still kept for removal, but there is no address to
    // announce.
    if (ip) {
      auto a = Multiaddr::Parse(fmt::format("/ip4/{}/tcp/{}", *ip, *granted));
      if (a) ext.push_back(std::move(*a));
    }
  }
  std::lock_guard lock(mu_);
  mappings_ = std::move(maps);
  external_ = std::move(ext);
}

std::vector<Multiaddr> NatManager::ExternalAddrs() const {
  std::lock_guard lock(mu_);
  return external_;
}

bool NatManager::WaitReady(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate makes a call after the search has ended return at once.
  return ready_cv_.wait_for(lock, timeout, [&] { return ready_; });
}

bool NatManager::has_gateway() const {
  std::lock_guard lock(mu_);
  return found_;
}

void NatManager::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  stop_();
  // Must run without mu_, because the task takes that lock to finish; once it returns, gateway_
  // may be used from this thread.
  tasks_.Wait();
  std::vector<Mapping> maps;
  {
    std::lock_guard lock(mu_);
    maps.swap(mappings_);
    external_.clear();
  }
  // If no gateway was found this list is empty, so the null gateway_ is not touched.
  for (const auto& m : maps) {
    if (auto st = gateway_->DeleteMapping(corvex::nat::Protocol::kTcp, m.internal, m.external);
        !st) {
      Log("nat: " + st.error().message());
    }
  }
  gateway_.reset();
}

}  // namespace corvex::libp2p::nat
