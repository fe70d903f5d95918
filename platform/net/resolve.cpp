#include "platform/net/resolve.h"

#include <fmt/format.h>
#include <netdb.h>
#include <resolv.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/net/errors.h"
#include "platform/net/tcp.h"
#include "platform/sync/task_group.h"

namespace corvex::net {

namespace {

Expected<std::vector<Endpoint>> GetAddrInfo(const std::string& host, uint16_t port, int family,
                                            int flags) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  const std::string port_text = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res); rc != 0) {
    return Fail(Error(fmt::format("cannot resolve {}: {}", host, gai_strerror(rc))));
  }
  std::vector<Endpoint> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    if (auto e = EndpointOf(ss)) out.push_back(*e);
  }
  freeaddrinfo(res);
  if (out.empty()) return Fail(Error(fmt::format("cannot resolve {}: no address", host)));
  return out;
}

// One lookup's answer, shared by its task and the caller that may stop waiting for it.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Expected<std::vector<Endpoint>>> answer;
};

class Resolver {
 public:
  // Starts the lookup on a task; an error when too many are in flight or no thread can be
  // had for it.
  Expected<std::shared_ptr<Pending>> Start(Lookup lookup, std::string host, uint16_t port,
                                           int family) {
    {
      std::lock_guard lock(mu_);
      if (running_ >= kMaxLookupsInFlight) {
        return Fail(Error(fmt::format("cannot resolve {}: {} name lookups in flight already", host,
                                      kMaxLookupsInFlight)));
      }
      running_++;
    }
    auto p = std::make_shared<Pending>();
    auto started = tasks_.Go([this, p, lookup = std::move(lookup), host, port, family] {
      auto got = lookup(host, port, family);
      {
        // Counted out before the answer is seen, so that a caller that has its answer
        // finds the slot free.
        std::lock_guard lock(mu_);
        running_--;
      }
      std::lock_guard lock(p->mu);
      p->answer = std::move(got);
      p->cv.notify_all();
    });
    if (!started) {
      std::lock_guard lock(mu_);
      running_--;
      return Fail(Error::Wrap(
          started.error(), fmt::format("cannot resolve {}: {}", host, started.error().message())));
    }
    return p;
  }

  size_t Running() {
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  std::mutex mu_;
  size_t running_ = 0;
  sync::TaskGroup tasks_;  // last: joins the lookups before the count goes
};

Resolver& TheResolver() {
  static Resolver r;
  return r;
}

}  // namespace

size_t LookupsInFlight() { return TheResolver().Running(); }

Expected<std::vector<Endpoint>> SystemLookup(const std::string& host, uint16_t port, int family) {
#ifdef __GLIBC__
  // The resolver's state is the calling thread's own, and getaddrinfo's queries take their
  // time-out and tries from it: bounded here, so that a name server that never answers
  // gives the thread (and its slot among the lookups in flight) back within seconds instead
  // of after the system's full retries. A system set shorter keeps its own.
  if (res_init() == 0) {
    _res.retrans = std::min(_res.retrans, static_cast<int>(kLookupTryTimeout.count()));
    _res.retry = std::min(_res.retry, kLookupTries);
  }
#endif
  return GetAddrInfo(host, port, family, 0);
}

Expected<std::vector<Endpoint>> Resolve(const sync::Context& ctx, const std::string& host,
                                        uint16_t port,
                                        std::chrono::steady_clock::time_point deadline, int family,
                                        const Lookup& lookup) {
  // ":port" dials this machine, as a listener's ":port" takes every address of it.
  if (host.empty()) return Resolve(ctx, "localhost", port, deadline, family, lookup);
  if (auto numeric = GetAddrInfo(host, port, family, AI_NUMERICHOST)) return numeric;
  auto started = TheResolver().Start(lookup ? lookup : Lookup(SystemLookup), host, port, family);
  if (!started) return Fail(started.error());
  std::shared_ptr<Pending> p = std::move(*started);
  // A cancel wakes the wait at once.
  CancelWatch wake(ctx, ctx.OnCancel([p] {
    std::lock_guard lock(p->mu);
    p->cv.notify_all();
  }));
  std::unique_lock lock(p->mu);
  while (!p->answer) {
    if (ctx.Done()) return Fail(ctx.Err());
    if (p->cv.wait_until(lock, deadline) == std::cv_status::timeout && !p->answer) {
      return Fail(Error::OfKind(kErrTimeout, fmt::format("lookup {}: i/o timeout", host)));
    }
  }
  return std::move(*p->answer);
}

}  // namespace corvex::net
