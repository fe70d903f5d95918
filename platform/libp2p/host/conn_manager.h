// ConnManager: what the code above the host tells the manager of its connections, so that
// valuable connections survive when the manager trims: tags with values, tag-scoped
// protection, and optionally tags whose values decay over time.
//
// The host holds a BasicConnManager unless given another: it keeps the tags and protections
// and, when the host has more connections than its high water mark, picks the ones to close
// (down to the low mark): never those of a protected peer nor those younger than the grace
// period, and those of the peers of least value first. It has no decaying tags (decayer() is
// null), which callers are to check before registering such tags. NullConnManager accepts
// every call and ignores it, and trims nothing.
//
// Thread safety: every method may be called from any thread; a manager must not call back
// into its caller.
#pragma once

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/libp2p/peer_id.h"
#include "platform/sync/timer_service.h"

namespace corvex::libp2p::host {

// A tag's value of a peer after one decay period: the new value, and whether to drop it.
using DecayFn = std::function<std::pair<int, bool>(int value)>;
// A tag's value of a peer after a bump of `delta`.
using BumpFn = std::function<int(int value, int delta)>;

// Subtracts `amount` each period; a value that falls below 1 is dropped.
DecayFn DecayFixed(int amount);
// Adds delta and keeps the sum within [min, max].
BumpFn BumpSumBounded(int min, int max);

class DecayingTag {
 public:
  virtual ~DecayingTag() = default;
  virtual const std::string& name() const = 0;
  virtual Status Bump(const PeerId& peer, int delta) = 0;
  virtual Status Close() = 0;
};

class Decayer {
 public:
  virtual ~Decayer() = default;
  virtual Expected<std::shared_ptr<DecayingTag>> RegisterDecayingTag(std::string name,
                                                                     sync::Duration interval,
                                                                     DecayFn decay,
                                                                     BumpFn bump) = 0;
};

// One live connection of the host, as it lists them for trimming.
struct ConnEntry {
  PeerId peer;
  std::chrono::steady_clock::time_point opened;
};

class ConnManager {
 public:
  virtual ~ConnManager() = default;
  // Past how many connections the host asks SelectTrim; none by default.
  virtual size_t high_water() const { return std::numeric_limits<size_t>::max(); }
  // Of `conns` (the host's live connections), the indexes of those to close now.
  virtual std::vector<size_t> SelectTrim(std::span<const ConnEntry> conns) {
    (void)conns;
    return {};
  }
  virtual void TagPeer(const PeerId& peer, const std::string& tag, int value) = 0;
  virtual void UntagPeer(const PeerId& peer, const std::string& tag) = 0;
  // Keeps the peer's connections from being trimmed while any protection tag holds.
  virtual void Protect(const PeerId& peer, const std::string& tag) = 0;
  // Whether the peer is still protected by another tag.
  virtual bool Unprotect(const PeerId& peer, const std::string& tag) = 0;
  virtual bool IsProtected(const PeerId& peer, const std::string& tag) const = 0;
  // The decaying-tag capability, or null when the manager has none.
  virtual Decayer* decayer() { return nullptr; }
};

class NullConnManager : public ConnManager {
 public:
  void TagPeer(const PeerId&, const std::string&, int) override {}
  void UntagPeer(const PeerId&, const std::string&) override {}
  void Protect(const PeerId&, const std::string&) override {}
  bool Unprotect(const PeerId&, const std::string&) override { return false; }
  bool IsProtected(const PeerId&, const std::string&) const override { return false; }
};

struct ConnManagerOptions {
  size_t low_water = 160;
  size_t high_water = 192;
  std::chrono::seconds grace{60};
  // Peers with tags or protections at most; calls for further peers are ignored.
  size_t max_peers = 4096;
};

class BasicConnManager : public ConnManager {
 public:
  explicit BasicConnManager(ConnManagerOptions options = {}) : opts_(options) {}

  void TagPeer(const PeerId& peer, const std::string& tag, int value) override;
  void UntagPeer(const PeerId& peer, const std::string& tag) override;
  void Protect(const PeerId& peer, const std::string& tag) override;
  bool Unprotect(const PeerId& peer, const std::string& tag) override;
  bool IsProtected(const PeerId& peer, const std::string& tag) const override;
  size_t high_water() const override { return opts_.high_water; }
  std::vector<size_t> SelectTrim(std::span<const ConnEntry> conns) override;

  // The sum of the peer's tag values.
  int Value(const PeerId& peer) const;
  // Whether any tag protects the peer.
  bool IsProtectedAny(const PeerId& peer) const;

 private:
  struct Marks {
    std::map<std::string, int> tags;
    std::set<std::string> protections;
  };
  Marks* MarksFor(const PeerId& peer);  // mu_ held; null when the table is full
  void Tidy(const PeerId& peer);        // mu_ held: forgets a peer with no marks left

  const ConnManagerOptions opts_;
  mutable std::mutex mu_;
  std::map<PeerId, Marks> peers_;
};

}  // namespace corvex::libp2p::host
