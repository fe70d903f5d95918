// SingleInstanceGuard: the lock that keeps a second chain node off the machine.
//
// Taking it listens on TCP port 8889 on every interface; a second program that tries
// fails there. An accept thread takes every connection to the port and closes it at once
// (nothing is read or written: the port exists only to be held, and holding accepted
// connections open would let any host use up the node's descriptors). With the lock a
// memory-reservation thread keeps one gibibyte resident: it rewrites the whole buffer,
// byte i as (i * i * j) mod 256, every 10 seconds, adding a fresh pseudo-random value
// modulo 71 to the one-byte j after each pass (the first pass writes zeros). The thread
// holds nothing that needs an orderly end: asked to stop, it ends within a chunk of a pass
// rather than at the end of the pass, so that the node's shutdown is not held up.
//
// Thread contract: Take once, from one thread. The destructor stops both threads and
// releases the port (the chain node holds the guard until the process ends).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "platform/error/error.h"
#include "platform/net/tcp.h"
#include "platform/sync/task_group.h"

namespace corvex::shell {

inline constexpr uint16_t kSingleInstancePort = 8889;
inline constexpr size_t kReservedMemory = size_t{1} << 30;

class SingleInstanceGuard {
 public:
  struct Options {
    uint16_t port = kSingleInstancePort;
    size_t reserved_bytes = kReservedMemory;  // 0: no memory-reservation thread
  };

  SingleInstanceGuard() : SingleInstanceGuard(Options{}) {}
  explicit SingleInstanceGuard(Options options) : options_(options) {}
  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  // Takes the port and starts the threads; the listen error when the port is held.
  Status Take();
  // Passes the memory thread has finished (for tests).
  uint64_t passes() const { return passes_.load(); }

 private:
  void AcceptLoop();
  void Reserve(std::stop_token stop);

  const Options options_;
  std::unique_ptr<net::TcpListener> listener_;
  std::atomic<uint64_t> passes_{0};
  sync::TaskGroup tasks_;
};

// One pass over `buf`: byte i set to (i * i * j) mod 256. The value depends on i mod 256
// only, so the pass copies one 256-byte pattern across the buffer.
void FillReservation(uint8_t* buf, size_t size, uint8_t j);
// The same pass in chunks of kReservationChunk bytes (a multiple of 256), looking at
// `stop` before each; false when it was stopped before the end.
inline constexpr size_t kReservationChunk = size_t{1} << 24;
bool FillReservation(uint8_t* buf, size_t size, uint8_t j, std::stop_token stop);

}  // namespace corvex::shell
