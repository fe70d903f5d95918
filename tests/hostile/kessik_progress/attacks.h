// The attacks of a local client on the transcode worker's progress port (127.0.0.1 at
// listener.port, open while a job encodes), each one entry of Attacks() by the name below,
// which the progress table runs for one job and the soak for as long as it likes (through
// the program hostile_kessik_progress). The port is open only while a job encodes, so every attack
// dials again and again until it is taken, to be there before the encoder; a connection
// the worker closes is dialled again at once.
//
//   squat-silent     connections that never send a byte
//   squat-speaking   connections that send the head of a request, as the encoder does, and
//                    then nothing more
//   flood            connections that send "out_time_ms=" and then digits without end
//
// Thread safety: an attack runs on the calling thread and threads of its own, joined
// before it returns; several attacks may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/sync/context.h"
#include "tests/hostile/common/attack.h"

namespace corvex::hostile::kessik_progress {

struct AttackOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 18877;
  std::chrono::milliseconds duration{std::chrono::seconds(10)};
  int connections = 1;  // held at once
};

struct AttackReport {
  uint64_t connections = 0;  // connections the port took
  uint64_t closed = 0;       // of those, the ones the worker closed
  uint64_t held = 0;         // of those, the ones still open when the attack ended
  uint64_t dials_refused = 0;
  uint64_t bytes_sent = 0;
  // One line for the soak's log.
  std::string Summary() const;
};

using Attack = hostile::Attack<AttackOptions, AttackReport>;

// Every attack, in the order --help lists them (hostile::FindAttack looks one up by name).
const std::vector<Attack>& Attacks();

}  // namespace corvex::hostile::kessik_progress
