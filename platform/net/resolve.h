// Resolve: the endpoints of host:port within a bound. The system's name lookup (getaddrinfo)
// takes no deadline: a resolver that does not answer holds it for as long as the system's
// own retries last. So a name is looked up on a task of the resolver's, and the caller waits
// for it only until its deadline passes or its context ends; a lookup given up on finishes
// by itself later and its answer is dropped. A numeric host is converted at once.
//
// At most kMaxLookupsInFlight lookups run at once; past that a lookup fails at once rather
// than pile up threads behind a resolver that does not answer. So each system lookup is
// bounded too: its queries wait kLookupTryTimeout for an answer and are tried kLookupTries
// times (per name server and search domain), so that a slot comes back within seconds
// even when no name server answers.
//
// Thread safety: every function may be called from any thread. The lookups' tasks are
// joined when the process ends normally, so a Lookup given must end by itself.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/endpoint.h"
#include "platform/sync/context.h"

namespace corvex::net {

inline constexpr size_t kMaxLookupsInFlight = 16;
inline constexpr std::chrono::seconds kLookupTryTimeout{1};
inline constexpr int kLookupTries = 2;

// A name lookup: the endpoints of host:port for stream sockets of `family` (AF_UNSPEC:
// either), in the order to try them.
using Lookup = std::function<Expected<std::vector<Endpoint>>(const std::string& host, uint16_t port,
                                                             int family)>;

// The system's lookup, getaddrinfo, with the bounds above on its queries.
Expected<std::vector<Endpoint>> SystemLookup(const std::string& host, uint16_t port, int family);

// host:port's endpoints: at once for a numeric host, otherwise from `lookup` (empty: the
// system's) if it answers before `deadline` (else an error that Is kErrTimeout) and before
// ctx ends (else ctx's error). An empty host is this machine, "localhost".
Expected<std::vector<Endpoint>> Resolve(const sync::Context& ctx, const std::string& host,
                                        uint16_t port,
                                        std::chrono::steady_clock::time_point deadline,
                                        int family = AF_UNSPEC, const Lookup& lookup = {});

// Lookups running now, given up on or not.
size_t LookupsInFlight();

}  // namespace corvex::net
