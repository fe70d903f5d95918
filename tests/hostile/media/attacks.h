// The attacks of a hostile local client on the relay node's RTMP ingest, each one function
// that the broadcast table calls for a few seconds and the soak runs for as long as it
// likes (through the program hostile_media). Every attack runs until its duration is up or
// the context is cancelled, and says what it did in its report.
//
// Thread safety: an attack runs on the calling thread (and threads of its own, joined
// before it returns); several attacks may run at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/endpoint.h"
#include "platform/sync/context.h"
#include "tests/hostile/common/attack.h"

namespace corvex::hostile::media {

struct AttackOptions {
  net::Endpoint node{.ip = "127.0.0.1", .port = 1935};  // its RTMP listener
  std::chrono::milliseconds duration{std::chrono::seconds(5)};
  // trickle: the pause between two commands, and the connections trickling at once.
  std::chrono::milliseconds interval{std::chrono::seconds(1)};
  int conns = 1;
  // When set, count the connections that have sent connect and those the node closed
  // after, as they come: a table waits on them.
  std::atomic<uint64_t>* connected = nullptr;
  std::atomic<uint64_t>* closed = nullptr;
};

struct AttackReport {
  uint64_t connections = 0;  // connections that completed the handshake
  uint64_t refused = 0;      // connections the node closed before the handshake ended
  uint64_t commands = 0;     // commands sent
  uint64_t closed = 0;       // connections the node closed in their command phase
  // The longest time from a connection's dial to the node closing it.
  std::chrono::milliseconds longest_held{0};
  // One line for the soak's log.
  std::string Summary() const;
};

using Attack = hostile::Attack<AttackOptions, AttackReport>;
using AttackFn = Attack::Fn;

// Every attack, in the order --help lists them (hostile::FindAttack looks one up by name).
const std::vector<Attack>& Attacks();

// o.conns connections at once, each of which completes the handshake, sends "connect" and
// then one command the node does not know every o.interval, never publishing; when the
// node closes one, it connects again. So each holds the node in its command phase for as
// long as the node lets it.
Expected<AttackReport> Trickle(const sync::Context& ctx, const AttackOptions& o);

}  // namespace corvex::hostile::media
