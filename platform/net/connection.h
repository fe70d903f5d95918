// Connection: a ByteStream that leads somewhere and keeps time: a deadline for its reads
// and writes, and the two endpoints for logs. A TCP connection is one; so is an
// in-memory replay of one (MemStream), which is how recorded sessions are tested.
//
// A deadline covers reading and writing: a blocked Read or Write that passes it fails
// with kErrTimeout. It may be moved or cleared while a call is blocked. A write deadline
// covers writing alone, for a writer that must not wait on a peer that stopped reading
// while another thread reads on without a deadline.
//
// Thread safety: as ByteStream; SetDeadline may be called from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/net/byte_stream.h"

namespace corvex::net {

using Clock = std::chrono::steady_clock;

class Connection : public ByteStream {
 public:
  // nullopt clears the deadline.
  virtual void SetDeadline(std::optional<Clock::time_point> t) = 0;
  virtual void SetWriteDeadline(std::optional<Clock::time_point> t) = 0;
  // "ip:port" of each end ("[ip]:port" for IPv6); "" where there is none.
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
};

}  // namespace corvex::net
