// ConnManager: what the code above the host tells the manager of its connections, so that
// valuable connections survive when the manager trims: tags with values, tag-scoped
// protection, and optionally tags whose values decay over time.
//
// The host is built without a manager that trims, so it holds NullConnManager: it accepts
// every call and ignores it, protects nothing and has no decaying tags (decayer() is null),
// which callers are to check before registering decaying tags.
//
// Thread safety: every method may be called from any thread; a manager must not call back
// into its caller.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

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

class ConnManager {
 public:
  virtual ~ConnManager() = default;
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

}  // namespace corvex::libp2p::host
