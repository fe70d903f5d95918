// BufferLogger: the log ring that the API serves at "/api/logs": the last kRingSize
// lines, each with an ID that counts every line ever written (1 for the first).
//
// Text form: the lines, oldest first, joined with nothing between them (each ends with a
// line feed). JSON form: [{"ID":1,"Data":"..."},...] without white space, oldest first,
// each Data with one final line feed removed, escaped as a standard JSON writer does with
// <, > and & written as \u003c, \u003e and \u0026, and text that is not UTF-8 replaced by
// U+FFFD; an empty ring is "[]".
//
// The process's ring, BL(), does not exist until SetupLog creates it: before that, Write
// takes nothing and returns 0, and both forms are the empty text.
//
// Thread safety: every method may be called from any thread. One mutex is held for the
// whole of each Write, String and JSON, so each form is a consistent snapshot and IDs
// follow the order of the writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::relay::common {

inline constexpr size_t kRingSize = 5000;

struct BufferLoggerEntry {
  uint64_t ID = 0;
  std::string Buffer;  // an owned copy of the bytes written
};

class BufferLogger {
 public:
  // A ring that does not exist yet; Create makes it.
  BufferLogger() = default;
  BufferLogger(const BufferLogger&) = delete;
  BufferLogger& operator=(const BufferLogger&) = delete;

  // Makes the ring: `slots` empty slots and a counter at 0. A program does this once.
  void Create(size_t slots = kRingSize);

  // Appends p as a new entry; the number of bytes taken (0 while the ring does not exist).
  size_t Write(std::string_view p);
  std::string String() const;
  std::string JSON() const;

 private:
  template <class Fn>
  void ForEachOldestFirst(Fn fn) const;

  mutable std::mutex mu_;
  bool exists_ = false;
  std::vector<std::optional<BufferLoggerEntry>> ring_;
  size_t next_ = 0;       // the slot the next write fills
  uint64_t counter_ = 0;  // the ID of the last entry written
};

// The process's ring.
BufferLogger& BL();

}  // namespace corvex::relay::common
