/*
 * Keeps running counts of connections, streams, descriptors and memory, and refuses a reservation
 * that would pass a limit. OpenConn charges a new connection to the transient and system counts;
 * SetPeer moves the charge to a peer, and later reservations go there. Scopes are checked first
 * and the counts changed only afterwards, under one mutex, so a refusal leaves no partial charge.
 * ConnScope keeps its own total in used_, which its destructor subtracts from the shared counts.
 */
#include "platform/libp2p/host/resource_manager.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>

namespace corvex::libp2p::host {

const Error kErrResourceLimit("libp2p: resource limit reached");

// Shared by the manager and its ConnScopes through shared_ptr, so a scope that outlives the
// manager can still return what it holds.
struct ResourceManager::State {
  explicit State(ResourceLimits l) : limits(std::move(l)) {}
  const ResourceLimits limits;
  mutable std::mutex mu;
  ResourceCounts system, transient;
  std::map<PeerId, ResourceCounts> peers;
};

namespace {

constexpr int64_t kMiB = 1024 * 1024;

// The first resource of `add` that would take `used` past `limit`, as a refusal naming it
// and `scope`; ok when all of it fits.
Status Fits(const ResourceCounts& used, const ScopeLimit& limit, const ResourceCounts& add,
            const char* scope) {
  struct Check {
    const char* what;
    int64_t now, more, most;
  };
  const Check checks[] = {
      {"inbound connections", used.conns_inbound, add.conns_inbound, limit.conns_inbound},
      {"outbound connections", used.conns_outbound, add.conns_outbound, limit.conns_outbound},
      {"connections", used.conns(), add.conns(), limit.conns},
      {"inbound streams", used.streams_inbound, add.streams_inbound, limit.streams_inbound},
      {"outbound streams", used.streams_outbound, add.streams_outbound, limit.streams_outbound},
      {"streams", used.streams(), add.streams(), limit.streams},
      {"descriptors", used.fds, add.fds, limit.fds},
      {"memory", used.memory, add.memory, limit.memory},
  };
  for (const auto& c : checks) {
    // Subtracting from the limit instead of adding to the count keeps kNoLimit from overflowing.
    // With 2 held, 1 more wanted and a limit of 2, 2 > 1 refuses. Resources not asked for are
    // skipped, so a new stream is not refused over memory.
    if (c.more > 0 && c.now > c.most - c.more) {
      return Fail(Error::OfKind(
          kErrResourceLimit,
          fmt::format("{}: {} of {} ({})", kErrResourceLimit.message(), c.what, scope, c.most)));
    }
  }
  return {};
}

void Add(ResourceCounts& to, const ResourceCounts& d, int sign) {
  to.conns_inbound += sign * d.conns_inbound;
  to.conns_outbound += sign * d.conns_outbound;
  to.streams_inbound += sign * d.streams_inbound;
  to.streams_outbound += sign * d.streams_outbound;
  to.fds += sign * d.fds;
  to.memory += sign * d.memory;
}

int64_t HalfTheDescriptors() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 32768;
  // Half the soft limit, but at least 16: 1024 gives 512, while 20 gives 16.
  return std::max<int64_t>(static_cast<int64_t>(r.rlim_cur) / 2, 16);
}

ResourceCounts OneConn(bool inbound) {
  ResourceCounts c;
  (inbound ? c.conns_inbound : c.conns_outbound) = 1;
  c.fds = 1;
  return c;
}

ResourceCounts OneStream(bool inbound) {
  ResourceCounts c;
  (inbound ? c.streams_inbound : c.streams_outbound) = 1;
  return c;
}

}  // namespace

// Either direction may reach 192 connections on the host, but both together stop at 256, so a full
// inbound side still leaves 64 for outbound.
ResourceLimits ResourceLimits::Defaults() {
  return {
      .system = {.conns_inbound = 192,
                 .conns_outbound = 192,
                 .conns = 256,
                 .streams_inbound = 1024,
                 .streams_outbound = 2048,
                 .fds = HalfTheDescriptors(),
                 .memory = 256 * kMiB},
      // Upgrades under way, and streams in negotiation in all.
      .transient = {.conns = 64, .streams_inbound = 256, .fds = 64, .memory = 16 * kMiB},
      .peer = {.conns = 8,
               .streams_inbound = 256,
               .streams_outbound = 512,
               .fds = 8,
               .memory = 128 * kMiB},
      .conn = {.streams_inbound = 256,
               .streams_outbound = 512,
               .memory = kYamuxSessionWindowGrowth},
      .conn_negotiating = 128,
  };
}

ResourceManager::ResourceManager(ResourceLimits limits)
    : state_(std::make_shared<State>(std::move(limits))) {}

ResourceManager::~ResourceManager() = default;

// Needs no lock: the limits are const once State is built.
const ResourceLimits& ResourceManager::limits() const { return state_->limits; }

ResourceCounts ResourceManager::system() const {
  std::lock_guard lock(state_->mu);
  return state_->system;
}

ResourceCounts ResourceManager::transient() const {
  std::lock_guard lock(state_->mu);
  return state_->transient;
}

ResourceCounts ResourceManager::peer(const PeerId& p) const {
  std::lock_guard lock(state_->mu);
  // Uses find because operator[] would add an entry for an unknown peer and raise peers().
  auto it = state_->peers.find(p);
  return it == state_->peers.end() ? ResourceCounts{} : it->second;
}

size_t ResourceManager::peers() const {
  std::lock_guard lock(state_->mu);
  return state_->peers.size();
}

Expected<std::shared_ptr<ConnScope>> ResourceManager::OpenConn(bool inbound) {
  State& s = *state_;
  const ResourceCounts add = OneConn(inbound);
  std::lock_guard lock(s.mu);
  if (auto st = Fits(s.transient, s.limits.transient, add, "the connections being set up"); !st) {
    return Fail(st.error());
  }
  if (auto st = Fits(s.system, s.limits.system, add, "the host"); !st) return Fail(st.error());
  Add(s.transient, add, 1);
  Add(s.system, add, 1);
  std::shared_ptr<ConnScope> c(new ConnScope(state_, inbound));
  // The scope remembers its connection and descriptor, so SetPeer can move them and the destructor
  // can return them.
  c->used_ = add;
  return c;
}

ConnScope::ConnScope(std::shared_ptr<ResourceManager::State> state, bool inbound)
    : state_(std::move(state)), inbound_(inbound) {}

ConnScope::~ConnScope() {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  if (has_peer_) {
    auto it = s.peers.find(peer_);
    if (it != s.peers.end()) {
      Add(it->second, used_, -1);
      if (it->second.empty()) s.peers.erase(it);
    }
  } else {
    Add(s.transient, used_, -1);
  }
  // Places in negotiation are not part of used_ and stay in the transient count even after
  // SetPeer, so they are returned separately.
  if (negotiating_ > 0) s.transient.streams_inbound -= negotiating_;
  Add(s.system, used_, -1);
}

Status ConnScope::SetPeer(const PeerId& peer) {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  if (has_peer_) return Fail(Error("libp2p: connection already has its peer"));
  // operator[] creates the entry for a new peer, so a refusal erases it again if it is still
  // empty; a peer with other connections keeps its entry.
  auto& p = s.peers[peer];
  if (auto st = Fits(p, s.limits.peer, used_, "the peer"); !st) {
    if (p.empty()) s.peers.erase(peer);
    return st;
  }
  // The system count already includes this connection, so only the peer and transient counts
  // change.
  Add(p, used_, 1);
  Add(s.transient, used_, -1);
  has_peer_ = true;
  peer_ = peer;
  return {};
}

// Checks the connection, then its peer or the transient scope, then the system; that order decides
// which limit the error names when several are full.
Status ConnScope::ReserveStream(bool inbound) {
  auto& s = *state_;
  const ResourceCounts add = OneStream(inbound);
  std::lock_guard lock(s.mu);
  if (auto st = Fits(used_, s.limits.conn, add, "the connection"); !st) return st;
  ResourceCounts* owner = &s.transient;
  if (has_peer_) {
    // The entry already exists, since this connection is itself counted in it until the destructor
    // runs.
    owner = &s.peers[peer_];
    if (auto st = Fits(*owner, s.limits.peer, add, "the peer"); !st) return st;
  } else if (auto st = Fits(*owner, s.limits.transient, add, "the connections being set up"); !st) {
    return st;
  }
  if (auto st = Fits(s.system, s.limits.system, add, "the host"); !st) return st;
  Add(used_, add, 1);
  Add(*owner, add, 1);
  Add(s.system, add, 1);
  return {};
}

// Pairs with one successful ReserveStream of the same direction.
void ConnScope::ReleaseStream(bool inbound) {
  auto& s = *state_;
  const ResourceCounts d = OneStream(inbound);
  std::lock_guard lock(s.mu);
  Add(used_, d, -1);
  Add(has_peer_ ? s.peers[peer_] : s.transient, d, -1);
  Add(s.system, d, -1);
}

// Takes all of the bytes or none. The caller learns only whether they fitted, so the error Fits
// builds is dropped.
bool ConnScope::ReserveMemory(int64_t bytes) {
  auto& s = *state_;
  ResourceCounts add;
  add.memory = bytes;
  std::lock_guard lock(s.mu);
  ResourceCounts* owner = has_peer_ ? &s.peers[peer_] : &s.transient;
  const ScopeLimit& owner_limit = has_peer_ ? s.limits.peer : s.limits.transient;
  if (!Fits(used_, s.limits.conn, add, "") || !Fits(*owner, owner_limit, add, "") ||
      !Fits(s.system, s.limits.system, add, "")) {
    return false;
  }
  used_.memory += bytes;
  owner->memory += bytes;
  s.system.memory += bytes;
  return true;
}

void ConnScope::ReleaseMemory(int64_t bytes) {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  used_.memory -= bytes;
  (has_peer_ ? s.peers[peer_] : s.transient).memory -= bytes;
  s.system.memory -= bytes;
}

// Changes only negotiating_ and the transient inbound streams, not used_ or the system count.
// Inbound streams reserved by connections without a peer share that transient count, so they use
// up this bound too.
Status ConnScope::BeginNegotiation() {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  auto refuse = [&](const char* whose, int64_t limit) {
    return Fail(
        Error::OfKind(kErrResourceLimit, fmt::format("{}: streams in negotiation {} ({})",
                                                     kErrResourceLimit.message(), whose, limit)));
  };
  if (negotiating_ >= s.limits.conn_negotiating) {
    return refuse("on the connection", s.limits.conn_negotiating);
  }
  if (s.transient.streams_inbound >= s.limits.transient.streams_inbound) {
    return refuse("in all", s.limits.transient.streams_inbound);
  }
  negotiating_++;
  s.transient.streams_inbound++;
  return {};
}

void ConnScope::EndNegotiation() {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  // With nothing in negotiation the call does nothing, so it cannot take away a place that another
  // connection holds.
  if (negotiating_ == 0) return;
  negotiating_--;
  s.transient.streams_inbound--;
}

bool ConnScope::TakeNegotiation(ConnScope& from) {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  // Both scopes must share a manager, because its lock guards both counts and the transient total
  // left unchanged is that manager's. With 1 place here and 2 in `from`, the result is 2 and 1.
  if (from.state_ != state_ || from.negotiating_ == 0 ||
      negotiating_ >= s.limits.conn_negotiating) {
    return false;
  }
  from.negotiating_--;
  negotiating_++;
  return true;
}

ResourceCounts ConnScope::usage() const {
  std::lock_guard lock(state_->mu);
  return used_;
}

int64_t ConnScope::negotiating() const {
  std::lock_guard lock(state_->mu);
  return negotiating_;
}

}  // namespace corvex::libp2p::host
