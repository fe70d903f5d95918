// ProgressListener: the TCP endpoint on 127.0.0.1 that the encoder's "-progress" option
// writes to. One connection is taken and read in chunks of at most 16 bytes through a
// ProgressParser; each change is handed to the sink, and each new fraction is printed on
// standard output as "progress:  0.50".
//
// The listener lives for one encoder run: the job opens it before starting the encoder
// and closes it once the encoder has ended, which also releases the port when the
// encoder never connected. An accept that fails after that close ends the listener's
// task quietly; any other accept failure is logged and also ends only the task.
//
// Thread safety: Open, address and Close are called by the job's thread; the sink runs on
// the listener's own task.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/error/error.h"
#include "platform/net/tcp.h"
#include "platform/sync/task_group.h"

namespace corvex::worker::kessik::encoder {

class ProgressListener {
 public:
  using Sink = std::function<void(double percent)>;

  // Listens on 127.0.0.1:<port> (port as configured text). Fails when the port is not a
  // number or cannot be taken.
  static Expected<std::unique_ptr<ProgressListener>> Open(const std::string& port, double duration,
                                                          Sink sink);
  ~ProgressListener();
  ProgressListener(const ProgressListener&) = delete;
  ProgressListener& operator=(const ProgressListener&) = delete;

  // "127.0.0.1:<port>"
  std::string address() const { return address_; }
  // Stops taking a connection and waits until the feed has been read to its end (the
  // encoder has ended, so its side of the connection is closed).
  void Close();

 private:
  ProgressListener(std::unique_ptr<net::TcpListener> listener, double duration, Sink sink);
  void Run();

  std::unique_ptr<net::TcpListener> listener_;
  const double duration_;
  const Sink sink_;
  const std::string address_;
  std::mutex mu_;
  bool closing_ = false;
  sync::TaskGroup tasks_;
};

}  // namespace corvex::worker::kessik::encoder
