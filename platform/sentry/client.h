// Client: a crash reporter that sends error reports to a collector as envelopes over
// HTTP(S), one POST per report, from a sender task of its own.
//
//   auto client = sentry::Client::Create({.dsn = dsn, .traces_sample_rate = 0.05});
//   (*client)->CaptureError(err);          // queued; returns the event id at once
//   (*client)->Flush(std::chrono::seconds(2));
//
// Reports wait in a queue of at most kQueueSize; a report that finds the queue full is
// dropped (a crash reporter must never hold up the program). Each POST may take at most
// kSendTimeout; a collector that fails or refuses is not asked again. The traces sample
// rate is kept for completeness: this client sends no traces.
//
// The sender task blocks every signal, so a program that handles signals on a thread of
// its own may make the client first.
//
// The process-wide reporter (Init, CaptureError, Flush below) lives until the process
// ends, so that a report queued just before exit() is never sent to a destroyed object.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error/error.h"
#include "platform/sentry/dsn.h"
#include "platform/sentry/envelope.h"
#include "platform/sync/task_group.h"

namespace corvex::sentry {

struct Options {
  std::string dsn;  // empty: reports are dropped, as without a collector
  double traces_sample_rate = 0;
  std::string release;
  std::string environment;
};

class Client {
 public:
  static constexpr size_t kQueueSize = 30;
  static constexpr std::chrono::seconds kSendTimeout{30};

  // Fails on a DSN that does not parse, or a sample rate outside 0..1.
  static Expected<std::unique_ptr<Client>> Create(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues a report of `err` (its message is the exception's value); gives its event id,
  // or "" when it was dropped.
  std::string CaptureError(const Error& err);
  std::string CaptureEvent(Event event);
  // Waits until every queued report has been sent (or given up), at most `timeout`;
  // true when the queue emptied in time.
  bool Flush(std::chrono::milliseconds timeout);

  const Options& options() const { return options_; }

 private:
  Client(Options options, std::optional<Dsn> dsn);
  void SendLoop(std::stop_token stop);
  void Send(const Event& event);

  const Options options_;
  const std::optional<Dsn> dsn_;
  std::string server_name_;

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  std::deque<Event> queue_;
  bool sending_ = false;
  sync::TaskGroup tasks_;  // last: joined first
};

// The process-wide reporter. Init fails as Client::Create does and then leaves no
// reporter; CaptureError and Flush without one do nothing (Flush gives true).
Status Init(Options options);
std::string CaptureError(const Error& err);
bool Flush(std::chrono::milliseconds timeout);

}  // namespace corvex::sentry
