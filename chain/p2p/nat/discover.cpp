// DiscoverGateway: the searches run side by side on threads of a process-wide task group
// (a search ends on its own within its bounded waits), each offering at most one
// gateway; the first offer wins and later ones are dropped.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "chain/p2p/nat/nat.h"
#include "chain/p2p/nat/upnp.h"
#include "platform/sync/task_group.h"

// libnatpmp's routing-table reader (its header is not installed).
extern "C" int getdefaultgateway(in_addr_t* addr);

namespace corvex::p2p::nat {

namespace {

struct Race {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<NAT> winner;
  bool done = false;  // the caller has stopped waiting
  int pending = 0;    // searches still running
  void Offer(std::unique_ptr<NAT> n) {
    std::lock_guard lock(mu);
    if (done || winner) return;
    winner = std::move(n);
    cv.notify_all();
  }
  void Finished() {
    std::lock_guard lock(mu);
    --pending;
    cv.notify_all();
  }
};

// Searches that lose the race run on until their own time bounds (seconds); the group is
// destroyed at exit, which waits for them, so none outlives the process's last statics.
sync::TaskGroup& Searches() {
  static sync::TaskGroup tasks;
  return tasks;
}

std::optional<std::string> DefaultGateway() {
  in_addr_t a = 0;
  if (getdefaultgateway(&a) != 0 || a == 0) return std::nullopt;
  char buf[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return std::string(buf);
}

}  // namespace

Expected<std::unique_ptr<NAT>> DiscoverGateway(const DiscoverOptions& options) {
  auto race = std::make_shared<Race>();
  std::vector<std::function<void()>> searches;
  if (options.natpmp) {
    searches.emplace_back([race, options] {
      auto gw = options.natpmpGateway ? options.natpmpGateway : DefaultGateway();
      if (!gw) return;
      if (auto n = NewNatPmpGateway(*gw, options.natpmpWait)) race->Offer(std::move(*n));
    });
  }
  if (options.upnp) {
    struct Search {
      const char* st;
      bool anyGateway;
      const std::vector<IGDService>* services;
    };
    for (Search s :
         {Search{"urn:schemas-upnp-org:device:WANConnectionDevice:1", false, &IGD1Services()},
          Search{"urn:schemas-upnp-org:device:WANConnectionDevice:2", false, &IGD2Services()},
          Search{"ssdp:all", true, &IGD1Services()}}) {
      searches.emplace_back([race, options, s] {
        auto n = SearchIGD(options.ssdp, s.st, s.anyGateway, *s.services, options.upnpWait);
        if (n) race->Offer(std::move(*n));
      });
    }
  }
  race->pending = static_cast<int>(searches.size());
  for (auto& s : searches) {
    // A search no thread can be had for ends at once, having found nothing.
    if (!Searches().Go([race, s = std::move(s)] {
          s();
          race->Finished();
        })) {
      race->Finished();
    }
  }
  std::unique_lock lock(race->mu);
  // When every search has ended without a gateway none can come any more.
  race->cv.wait_for(lock, options.timeout,
                    [&] { return race->winner != nullptr || race->pending == 0; });
  race->done = true;
  if (!race->winner) return Fail(ErrNoNATFound);
  return std::move(race->winner);
}

}  // namespace corvex::p2p::nat
