// Session: one connection to a libp2p host, spoken by hand, for the hostile peers of the host
// (the overlay's port of a relay node, or any host of the suite). It does what an honest peer
// does up to the muxer (multistream "/noise", the Noise XX handshake under a key of its own,
// multistream "/yamux/1.0.0"), and from there on writes whatever an attack asks: streams
// opened and never negotiated, a protocol proposed and data behind it, data for a stream the
// host has reset, or raw bytes beneath the secure channel.
//
// A reader thread of the session's own takes in what the host sends and keeps count of the
// streams the host reset, the window it grants each stream and the end of the connection.
// It answers the host's pings, as a peer does.
//
//   auto s = Session::Open(ctx, {.host = "10.77.0.1", .port = 4001});
//   (*s)->OpenStreams(1, 1000);                 // 1000 SYNs in one write: ids 1, 3, 5, ...
//   (*s)->WaitResets(1000, 30s);                // the host reset them all
//
// Thread safety: the writes may come from any thread (the secure channel takes a lock); the
// counts and waits may be used from any thread; Close from any.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/libp2p/host/noise.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"

namespace corvex::hostile::host {

// The host to reach.
struct Target {
  std::string host;
  uint16_t port = 0;
  // For the dial and the upgrade.
  std::chrono::seconds timeout{10};
};

// The yamux frame types and flags (platform/libp2p/host/yamux.h spells out the header).
enum : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum : uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Dials, upgrades under a fresh Ed25519 key and starts the reader.
  static Expected<std::unique_ptr<Session>> Open(const sync::Context& ctx, const Target& target);

  // One yamux frame: a Data frame carries `body` (its length is the body's), the others
  // `length` and no body.
  Status Frame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
               std::span<const uint8_t> body = {});
  // `count` streams of the dialer's ids from `first` (odd, two apart), each opened with a
  // window update carrying SYN, all in one write.
  Status OpenStreams(uint32_t first, int count);
  // On stream `id`: the multistream header and a proposal of `protocol`, without waiting
  // for the answer (protocol data may follow at once, as a lazy dialer sends it).
  Status Propose(uint32_t id, std::string_view protocol);
  // As many bytes of filler on stream `id` as the window the host granted allows, in Data
  // frames of one Noise frame each, up to `most`; the bytes sent.
  Expected<uint64_t> Fill(uint32_t id, uint64_t most);
  // Bytes straight on the TCP connection, beneath the secure channel.
  Status WriteRaw(std::span<const uint8_t> bytes);
  // A whole Noise frame whose plaintext is `plain` (a piece of a yamux frame, say).
  Status WriteNoise(std::span<const uint8_t> plain);

  // Of the streams this side opened (odd ids), those the host reset.
  size_t resets() const;
  bool was_reset(uint32_t id) const;
  bool closed() const;
  // Waits until the host has reset `n` of the streams this side opened (or closed the
  // connection); true when it has reset them.
  bool WaitResets(size_t n, std::chrono::milliseconds bound);
  // Waits until the host has reset stream `id` or granted it more window than `credit`.
  bool WaitCreditOrReset(uint32_t id, uint64_t credit, std::chrono::milliseconds bound);
  // Waits until the host has closed the connection.
  bool WaitClosed(std::chrono::milliseconds bound);

  void Close();

 private:
  Session() = default;
  void ReadLoop();

  std::unique_ptr<libp2p::host::SecureConn> conn_;
  net::TcpConn* tcp_ = nullptr;  // beneath conn_
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<uint32_t> reset_;
  size_t ours_reset_ = 0;                // of reset_, the odd ids
  std::map<uint32_t, uint64_t> credit_;  // beyond the initial window
  bool closed_ = false;
  sync::TaskGroup reader_;
};

}  // namespace corvex::hostile::host
