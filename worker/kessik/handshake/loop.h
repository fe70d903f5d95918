// RegistrationLoop: the worker's announcement to the video API service, every interval
// (30 seconds in the program), and the hand-over of the jobs its replies assign.
//
// The first registration goes out one interval after Start. A reply with a job ID sets the
// worker "busy" and starts the job on a task of its own (encoder.h); the job's one result
// comes back to the loop, which sets the worker "available" again, reports "error" for a
// failed job (five attempts) and removes the job's files. When that report cannot be made
// the loop ends: the worker registers no more until it is restarted, and a job task that
// has yet to hand its result over ends without it. A job handed over while another runs
// is refused by the encoder (which reports it "error" itself), and the running job's own
// ID handed over again is ignored; neither result changes anything here but the worker's
// status, which goes back to "available" when no job of the loop's own is left. A job of
// the loop keeps the encoder until the loop has cleaned up after it (encoder.h). The loop
// does not follow the node's context: it runs until its owner goes, which cancels the
// jobs still running (their encoder is killed).
//
// Thread safety: Start once; the destructor stops the loop and joins it and its jobs. The
// handler and the encoder are shared with the RPC service under their own locks.
#pragma once

#include <chrono>

#include "platform/sync/chan.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"
#include "worker/kessik/encoder/encoder.h"
#include "worker/kessik/handshake/handshake.h"

namespace corvex::worker::kessik::handshake {

inline constexpr int KvarnHandShakingIntervalSecond = 30;

class RegistrationLoop {
 public:
  // All three must remain live while the loop is in use.
  RegistrationLoop(
      HandshakeHandler* handler, encoder::Encoder* encoder, const client::KvarnClient* client,
      std::chrono::milliseconds interval = std::chrono::seconds(KvarnHandShakingIntervalSecond));
  ~RegistrationLoop();
  RegistrationLoop(const RegistrationLoop&) = delete;
  RegistrationLoop& operator=(const RegistrationLoop&) = delete;

  // An error of kind sync::kErrThreadStart when the loop's thread cannot be started.
  [[nodiscard]] Status Start();
  // Whether the loop has ended on its own (a failed job's "error" report failed).
  bool Ended() const { return ended_.load(); }
  // Job tasks started and not yet ended.
  size_t JobTasks() const { return jobs_.running(); }

 private:
  void Run();
  void OnTick();
  // False when the loop must end.
  bool OnResult(const Error& err);

  HandshakeHandler* const handler_;
  encoder::Encoder* const encoder_;
  const client::KvarnClient* const client_;
  const std::chrono::milliseconds interval_;

  sync::Context ctx_;  // cancelled by the destructor: ends the loop and its jobs
  sync::CancelFunc cancel_;
  sync::Chan<Error> results_;  // no room: a job hands its result over to the loop itself
  std::atomic<bool> ended_{false};
  int jobs_in_flight_ = 0;  // job tasks started and not yet heard back from; loop thread only
  sync::TaskGroup jobs_;
  sync::TaskGroup loop_;
};

}  // namespace corvex::worker::kessik::handshake
