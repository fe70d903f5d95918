// Dozize: the stream-directory client. It keeps a record of the node's publish session and
// of the streams it watches from the media events of the event bus, reports that record to
// the directory server over TCP (at once on publish start, end and description change;
// otherwise every `remote_dozize_report_interval_secs` while there is something to report),
// and answers the API's blocking channel queries through the same exchange. Every reply,
// whatever the request, is also offered to the overlay on Ch().
//
// One exchange: dial `remote_dozize_server` (name lookup and connect bounded by
// kConnTimeout together: a lookup that hangs holds the exchange no longer), set a
// kConnTimeout deadline, send the report's length as a big-endian
// int64 and its encoding, read the reply up to the server's close but at most kMaxMsgSize
// bytes, decode it.
//
// Thread safety: every public member may be called from any thread. mu_ guards the session
// record; each handler, report and query holds it, a query for its whole exchange (bounded
// by twice kConnTimeout, also when a name lookup hangs). The sender task takes no lock and never
// blocks on a reader: it offers replies to Ch() and to the request's one-slot reply queue without
// waiting, and the reply queue is closed on every path, so a query always returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/config/reader.h"
#include "platform/net/resolve.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"
#include "relay/common/global.h"
#include "relay/dozize/proto/message.h"
#include "relay/event/event_bus.h"

namespace corvex::relay::dozize::client {

inline constexpr size_t kMaxMsgSize = 65535;  // most bytes of a reply that are read
inline constexpr std::chrono::seconds kConnTimeout{10};

using WallClock = std::chrono::system_clock;
using ReplyRef = std::shared_ptr<const proto::DozizeMessageServer>;
using StreamInfoRef = std::shared_ptr<const proto::StreamInfo>;

struct Request {
  std::shared_ptr<const proto::DozizeMessageClient> msg;
  // Holds one reply; closed once the reply is in or when none will come.
  std::shared_ptr<sync::Chan<ReplyRef>> res;
};

// Seams for tests; production uses the defaults.
struct Options {
  const config::Reader* config = nullptr;      // null: config::Global()
  event::EventBus* bus = nullptr;              // null: event::Service()
  std::function<WallClock::time_point()> now;  // empty: the system clock
  std::chrono::milliseconds tick{1000};        // how often the report task looks
  std::chrono::milliseconds conn_timeout = kConnTimeout;
  net::Lookup lookup;  // the name lookup of the server's host; empty: the system's
};

class Dozize {
 public:
  Dozize(std::string network_id, std::string stream_id, std::shared_ptr<common::Node> nw,
         Options opts);
  // Stops the two tasks (the node never does; tests do).
  ~Dozize();
  Dozize(const Dozize&) = delete;
  Dozize& operator=(const Dozize&) = delete;

  // Registers the six handlers on the bus and starts the report and sender tasks.
  void reigsterEventHandlers(event::EventBus& bus);
  void start();

  // The reply's discover_channels / queried_channels; none when the reply has none, when
  // the report was dropped or when the exchange failed.
  StreamInfoRef DiscoverChannels(const std::string& keyword);
  StreamInfoRef QueryChannels(const std::vector<std::string>& stream_ids);

  // Replies for the overlay; a rendezvous queue (a reply nobody is waiting for is dropped).
  sync::Chan<ReplyRef>& Ch() { return ch_; }

  // Whether the sender task waits for work now, so that a report would go out (tests and
  // diagnostics; a report made while it is busy is dropped).
  bool SenderWaiting() const { return outgoing_.Waiting() > 0; }

  void onPublishStart(const event::DescriptionRef& desc);
  void onPublishEnd();
  void onPublishNewSegment(uint64_t size);
  void onPublishInfoUpdate(const event::DescriptionRef& desc);
  void onDownloadStart(const std::string& stream_id);
  void onDownloadEnd(const std::string& stream_id);

 private:
  struct PublishSession {
    std::string sessionID;
    std::optional<WallClock::time_point> lastPublishedAt, startedAt, endedAt;
  };

  WallClock::time_point Now() const;
  std::shared_ptr<sync::Chan<ReplyRef>> flush();  // caller holds mu_
  std::optional<ReplyRef> AwaitReply(sync::Chan<ReplyRef>& res);
  void mainLoop(std::stop_token stop);
  void sendMsg();
  void doSendMsg(const Request& req);

  const std::string networkID_;
  const std::string streamID_;
  const std::shared_ptr<common::Node> nw_;
  const Options opts_;
  const config::Reader& config_;

  std::mutex mu_;
  std::optional<PublishSession> activePublishSession_;
  std::map<std::string, std::string> activeDownloadSession_;
  event::DescriptionRef streamDesc_;
  std::optional<WallClock::time_point> lastReportAt_;
  std::string discoverChannelKeyword_;
  std::vector<std::string> queryChannels_;

  sync::Chan<ReplyRef> ch_{0};
  sync::Chan<Request> outgoing_{0};

  sync::Context ctx_;
  sync::CancelFunc cancel_;
  std::mutex stop_mu_;
  std::condition_variable_any stop_cv_;
  sync::TaskGroup tasks_;
};

// Builds the client and publishes it in Service(); when `remote_dozize` is on and
// `remote_dozize_server` is not empty, also registers its handlers and starts its tasks.
std::shared_ptr<Dozize> NewDozize(std::string network_id, std::string stream_id,
                                  std::shared_ptr<common::Node> nw, Options opts = {});

std::shared_ptr<Dozize> Service();

// A fresh random version-4 UUID, 36 characters, lower-case hex.
std::string NewSessionID();

}  // namespace corvex::relay::dozize::client
