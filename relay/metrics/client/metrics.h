// Metrics: the relay node's reporter of live sessions. It learns of the node's publish
// sessions (its own stream, from the local RTMP broadcaster) and download sessions (other
// nodes' streams joined for local viewers) only from the media events of the event bus, and
// every `remote_metrics_report_interval_secs` it sends one MetricsReport of every session
// since the process started to `remote_metrics_server` over a new TCP connection: the bare
// encoding, no framing, ended by the close. Nothing is read back; a report that cannot be
// sent is logged and dropped, and the next one, complete again, goes one interval later.
// No connection is made while no session has ever begun.
//
// Sessions are never removed; every report repeats them all with the same session IDs and
// the process run's one report ID. A session still running reports the zero time
// (0001-01-01, Unix -62135596800) as its end.
//
// Segment delays (download sessions): the first whole segment of a session sets
// first_segment_delay (time since the session began) and counts in no bucket; each later
// one's delay is the time since the previous segment minus that segment's playing time,
// negative when early; buckets below 1 s, [1 s, 5 s) and 5 s or more. Delays are measured on
// the monotonic clock and reported in milliseconds, truncated toward zero.
//
// Thread safety: the handlers run on the media path's threads, which raise a stream's
// download events holding that stream's lock, so the lock order is that lock, then mu_; the
// reporter never calls into the media path. Every handler holds mu_ for its whole run and
// writes its warnings under it. The report task takes mu_ only to build and encode a report
// (asking the network for its listen addresses under it) and does its network exchange
// without it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/config/reader.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"
#include "relay/common/global.h"
#include "relay/event/event_bus.h"
#include "relay/metrics/proto/message.h"

namespace corvex::relay::metrics::client {

// A point in time as both clocks see it: the wall clock for the reported times, the
// monotonic one for durations. The zero instant (never set) has set == false.
struct Instant {
  std::chrono::system_clock::time_point wall{};
  std::chrono::steady_clock::time_point mono{};
  bool set = false;
};

// The Unix seconds of the zero instant, 0001-01-01 00:00:00 UTC.
inline constexpr int64_t kZeroTimeUnix = -62135596800;

struct PublishSession {
  std::string sessionID;
  Instant startedAt;
  Instant endedAt;
  uint32_t segmentsCount = 0;
  uint64_t totalSegmentBytes = 0;
};

struct DownloadSession {
  std::string sessionID;
  std::string streamID;
  Instant startedAt;
  Instant endedAt;
  uint32_t segmentsCount = 0;
  uint64_t totalSegmentsBytes = 0;
  uint32_t slicesCount = 0;
  uint64_t totalSlicesBytes = 0;
  std::chrono::nanoseconds lastSegmentDuration{0};
  Instant lastSegmentReceivedAt;
  std::chrono::nanoseconds firstSegmentDelay{0};
  std::chrono::nanoseconds maxSegmentDelay{0};
  uint32_t segmentDelay0 = 0, segmentDelay1 = 0, segmentDelay5 = 0;
  std::chrono::nanoseconds accumulatedDelay{0};
};

// Seams for tests; the node uses the defaults.
struct Options {
  const config::Reader* config = nullptr;  // null: config::Global()
  event::EventBus* bus = nullptr;          // null: event::Service()
  std::function<Instant()> now;            // empty: the system's two clocks
};

class Metrics {
 public:
  // *nw (may be null: no listen addresses) must outlive the reporter.
  Metrics(std::string networkID, std::string streamID, std::shared_ptr<common::Node> nw,
          Options opts = {});
  // Ends the report task (the node never does; tests do).
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Registers the seven handlers (download start, end, slice, segment; publish start, end,
  // segment) on `bus`, in that order.
  void reigsterEventHandlers(event::EventBus& bus);
  // Starts mainLoop on a task of its own.
  void start();

  void onPublishStart();
  void onPublishEnd();
  void onPublishNewSegment(uint64_t size);
  void onDownloadStart(const std::string& streamID);
  void onDownloadEnd(const std::string& streamID);
  void onDownloadNewSlice(const event::EventDownloadNewSlicePayload& p);
  void onDownloadNewSegment(const event::EventDownloadNewSegmentPayload& p);

  // The encoded report, or nothing when no session has ever begun.
  std::optional<proto::Bytes> generateReport();

  const std::string& reportID() const { return reportID_; }

 private:
  Instant Now() const;
  void endPublishSession();                     // mu_ held
  void endDownloadSession(const std::string&);  // mu_ held
  void mainLoop(std::stop_token stop);
  void send(const sync::Context& ctx, const std::string& server, const proto::Bytes& report);

  const std::string reportID_;
  const std::string networkID_;
  const std::string streamID_;
  const std::shared_ptr<common::Node> nw_;
  const Options opts_;
  const config::Reader& config_;
  const Instant startedAt_;

  std::mutex mu_;
  std::optional<PublishSession> activePublishSession_;
  std::vector<PublishSession> completedPublishSessions_;
  std::map<std::string, DownloadSession> activeDownloadSession_;
  std::vector<DownloadSession> completedDownloadSessions_;

  sync::TaskGroup tasks_;
};

proto::PublishSession publishSessionToProto(const PublishSession& s);
proto::DownloadSession downloadSessionToProto(const DownloadSession& s);

// Unix seconds of an instant; kZeroTimeUnix for the zero one.
int64_t UnixSeconds(const Instant& t);

// Makes the reporter and publishes it in Service(); when `remote_metrics` is on and
// `remote_metrics_server` is not empty, also registers its handlers and starts mainLoop.
std::shared_ptr<Metrics> NewMetrics(std::string networkID, std::string streamID,
                                    std::shared_ptr<common::Node> nw, Options opts = {});

// The process's reporter, set by NewMetrics; SetService replaces it (tests let go of theirs).
std::shared_ptr<Metrics> Service();
void SetService(std::shared_ptr<Metrics> m);

}  // namespace corvex::relay::metrics::client
