// The soak's schedule of faults, drawn from a seed: what happens to the programs, when, for
// how long. A run prints its seed; the same seed, length and list of hostile peers give the
// same schedule again, on any machine.
//
// A run has three phases:
//   warm-up   nothing happens; the level each program settles at is its baseline
//   faults    two tracks side by side: the process faults one after another (kills, stops,
//             interrupts and restarts), and the hostile peers one at a time, a minute each
//   tail      nothing happens again; every program is back, the end levels are read and the
//             chain nodes show their last vote
// The process track draws its kinds in rounds, every kind once a round in an order of the
// seed's; the hostile track draws its order once. What does not fit in the fault phase is
// left out and named.
//
// Thread safety: plain values; DrawSchedule may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace corvex::soak {

using Seconds = std::chrono::seconds;

// The process faults, by the names the report uses.
inline constexpr const char* kKillViewer = "kill-viewer";  // SIGKILL, then a restart
inline constexpr const char* kStopViewer = "stop-viewer";  // SIGSTOP, then SIGCONT
inline constexpr const char* kRestartBroadcaster = "restart-broadcaster";
inline constexpr const char* kInterruptViewer = "interrupt-viewer";  // SIGINT, then a restart
inline constexpr const char* kInterruptChain = "interrupt-chain";    // SIGINT, then a restart

// How long a process fault keeps its program down, and the slot it takes on its track:
// the time down, the restart and the recovery after it, with room for a loaded machine.
struct ProcessFaultShape {
  const char* kind;
  Seconds down;
  Seconds slot;
};
const std::vector<ProcessFaultShape>& ProcessFaults();

// A hostile peer's minute and the settling after it, before the next one starts.
inline constexpr Seconds kHostileMinute{60};
inline constexpr Seconds kHostileSlot{75};

struct Fault {
  std::string kind;  // a process fault's name, or the hostile peer's
  bool hostile = false;
  Seconds at{0};      // since the start of the schedule
  Seconds length{0};  // planned: the time down, or the hostile minute
  uint64_t pick = 0;  // the seed's draw for choosing a target when the fault comes
};

struct Schedule {
  uint64_t seed = 0;
  Seconds length{0};  // the whole run, warm-up and tail included
  Seconds warmup{0};
  Seconds tail{0};
  std::vector<Fault> faults;          // by start
  std::vector<std::string> left_out;  // hostile peers that did not fit
  Seconds fault_end() const { return length - tail; }
};

// The warm-up and the tail: a tenth of the run each, at least 45 s and at most 3 minutes.
Seconds PhaseLength(Seconds length);

// The schedule of a run of `length` (at least 3 minutes) with the hostile peers `hostile`
// (their names, in any order: the draw sorts them first, so the order given does not
// change the schedule).
Schedule DrawSchedule(uint64_t seed, Seconds length, std::vector<std::string> hostile);

}  // namespace corvex::soak
