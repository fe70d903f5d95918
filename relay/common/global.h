// G: the relay node's one global record: its peer-to-peer private key and its Status.
//
// Locking. G offers its mutex directly (lock/unlock, so std::lock_guard works on it).
// Every read or change of G().Status, of its Streams and of the records in them holds
// the lock across the whole operation: finding or creating an entry, changing it, and
// serialising the status. A status handed on after the lock is released is a copy taken
// under the lock (Status copies deeply). The lock is the innermost lock of the node: its
// holder takes no other lock, logs nothing, and does no network input or output while
// holding it; a reader serialises under the lock and writes after releasing it:
//
//   std::string body;
//   { std::lock_guard lock(G()); body = StatusJSON(G().Status); }
//   response.Write(body);
//
// PrivKey is written once by the start-up thread before any reader uses it, and read
// without the lock.
//
// Node: the view of a node's network that the stream-directory client needs.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/libp2p/crypto/keys.h"
#include "platform/libp2p/multiaddr.h"
#include "relay/common/status.h"

namespace corvex::relay::common {

class GlobalRecord {
 public:
  GlobalRecord() = default;
  GlobalRecord(const GlobalRecord&) = delete;
  GlobalRecord& operator=(const GlobalRecord&) = delete;

  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  bool try_lock() { return mu_.try_lock(); }

  // The node's identity (a 2048-bit RSA key); empty until the start-up sets it.
  std::optional<libp2p::crypto::PrivateKey> PrivKey;
  common::Status Status = NewStatus();

 private:
  std::mutex mu_;
};

// The process's record, made on first use and kept until the process ends.
GlobalRecord& G();

class Node {
 public:
  virtual ~Node() = default;
  // The node's current listen addresses.
  virtual std::vector<libp2p::Multiaddr> Addr() const = 0;
};

}  // namespace corvex::relay::common
