// ProgressListener: the TCP endpoint on 127.0.0.1 that the encoder's "-progress" option
// writes to. One connection is taken and read in chunks of at most 16 bytes through a
// ProgressParser; each change is handed to the sink, and each new fraction is printed on
// standard output as "progress:  0.50".
//
// Any local program may connect to the port, and one that does so first must not take the
// place of the encoder nor hold its job. The encoder speaks as soon as it has connected
// (the head of its request comes with the connection): a connection that sends nothing
// within kEncoderSpeaksWithin is not the encoder's, and is closed for the next one in
// line. The first connection that speaks is the feed, and the port closes behind it.
//
// The listener lives for one encoder run: the job opens it before starting the encoder
// and closes it once the encoder has ended, which also releases the port when the
// encoder never connected. The feed of an encoder that has ended lies complete in its
// socket: Close reads what is left of it for kFeedDrainWithin at most, then ends the
// connection, so that a connection that is not the encoder's (one that spoke and then
// fell silent, or never stops) holds the job no longer than that. When Close finds a
// silent connection in hand, the encoder's own may still wait in line behind it; it is
// looked for once more (kLastLookWithin), within the same bound. An accept that fails
// after Close ends the listener's task quietly; any other accept failure is logged and
// also ends only the task.
//
// A listener may be opened before the source's duration is known (the encoder starts
// while the source is probed): the feed read meanwhile is kept, chunk by chunk, and goes
// through the parser when SetDuration gives the duration, so that the sink and the
// printed lines are those of a listener that knew the duration from the start.
// The feed read before the duration is known is kept up to kKeptFeedLimit bytes; a
// connection that sends more before then is not a feed the job can use, and is closed.
//
// Thread safety: Open, address, SetDuration and Close are called by the job's thread; the
// sink runs on the listener's own task, or for the feed kept before the duration on the
// thread that calls SetDuration (never on both at once).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/tcp.h"
#include "platform/sync/task_group.h"
#include "worker/kessik/encoder/progress_parser.h"

namespace corvex::worker::kessik::encoder {

class ProgressListener {
 public:
  using Sink = std::function<void(double percent)>;

  static constexpr std::chrono::seconds kEncoderSpeaksWithin{5};
  static constexpr std::chrono::seconds kFeedDrainWithin{5};
  // After the encoder's end, how long a connection that waits in line is looked for.
  static constexpr std::chrono::seconds kLastLookWithin{1};
  static constexpr size_t kKeptFeedLimit = size_t{4} << 20;

  // Listens on 127.0.0.1:<port> (port as configured text). Fails when the port is not a
  // number or cannot be taken.
  static Expected<std::unique_ptr<ProgressListener>> Open(const std::string& port, double duration,
                                                          Sink sink);
  // As above, with the duration given later by SetDuration.
  static Expected<std::unique_ptr<ProgressListener>> Open(const std::string& port, Sink sink);
  ~ProgressListener();
  ProgressListener(const ProgressListener&) = delete;
  ProgressListener& operator=(const ProgressListener&) = delete;

  // "127.0.0.1:<port>"
  std::string address() const { return address_; }
  // The duration (seconds) of a listener opened without one: the feed kept so far is
  // parsed now, on this thread, and the rest as it arrives. Also after Close, for the feed
  // read before it. Once a listener has its duration, further calls change nothing.
  void SetDuration(double duration);
  // Stops taking a connection and reads the feed to its end (the encoder has ended, so its
  // side of the connection is closed), for kFeedDrainWithin at most.
  void Close();

 private:
  ProgressListener(std::unique_ptr<net::TcpListener> listener, std::optional<double> duration,
                   Sink sink);
  static Expected<std::unique_ptr<ProgressListener>> OpenWith(const std::string& port,
                                                              std::optional<double> duration,
                                                              Sink sink);
  void Run();
  // The next connection that speaks, with its first chunk; null once the listener is
  // closed or has failed.
  std::unique_ptr<net::TcpConn> AcceptSpeaking(std::string* first);
  // Reads the feed from `conn` to its end.
  void ReadFeed(net::TcpConn& conn, std::string_view first);
  // One chunk of the feed: parsed, or kept while the duration is not known. True once the
  // feed has ended ("progress=end") or is to be dropped.
  bool Take(std::string_view chunk);
  // Parses one chunk, printing and handing on what it changes; mu_ is held.
  bool ParseLocked(std::string_view chunk);

  std::unique_ptr<net::TcpListener> listener_;
  const Sink sink_;
  const std::string address_;
  std::mutex mu_;  // guards the fields below
  bool closing_ = false;
  net::Clock::time_point drain_deadline_{};  // set by Close
  net::TcpConn* conn_ = nullptr;             // the connection being read, while it is
  bool feed_ = false;                        // conn_ has spoken: it is the feed
  std::optional<ProgressParser> parser_;     // set once the duration is known
  std::vector<std::string> kept_;            // the chunks read before that
  size_t kept_bytes_ = 0;
  bool ended_ = false;  // "progress=end" parsed
  sync::TaskGroup tasks_;
};

}  // namespace corvex::worker::kessik::encoder
