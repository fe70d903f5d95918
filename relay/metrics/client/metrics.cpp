/*
 * Keeps counters for publish and download sessions and hands them, encoded, to a remote collector
 * at a fixed interval. Event handlers open, update and close session records; closing stamps the
 * end time and moves a record from its active place to a completed vector. Independently, mainLoop
 * wakes on a ticker, has generateReport encode the records and passes the bytes to send. The two
 * sides meet at the session records, which mu_ guards. NewMetrics ties this together: it publishes
 * the reporter and then, if the settings allow, registers the handlers before it starts the loop.
 */
#include "relay/metrics/client/metrics.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/net/host_port.h"
#include "platform/net/tcp.h"
#include "platform/sync/context.h"
#include "platform/sync/timer.h"
#include "relay/common/addrs.h"
#include "relay/common/logger.h"
#include "relay/dozize/client/dozize.h"
#include "relay/network/pubsub/duration_text.h"

namespace corvex::relay::metrics::client {

namespace {

using network::pubsub::DurationText;
using std::chrono::nanoseconds;

// The longest segment duration a download session takes into its delays: a day.
constexpr int64_t kLongestSegmentMillis = int64_t{24} * 3600 * 1000;

// Built on the first call, so it does not depend on the order in which static objects are
// initialised; the language makes that first construction thread-safe.
const common::Logger& Log() {
  static const common::Logger log("Metrics");
  return log;
}

constexpr int64_t kDefaultIntervalSecs = 60;
// The connection has no time limit of its own in the reporter; this stands in for the
// operating system's, which a blocking connect would meet.
constexpr std::chrono::seconds kDialLimit{120};

// Guards only the pointer below; the reporter's own state has its own lock, mu_.
std::mutex service_mu;
std::shared_ptr<Metrics> service;

int64_t Millis(nanoseconds d) { return d.count() / 1'000'000; }  // toward zero

}  // namespace

// Rounds down rather than toward zero, so half a second before 1970 gives -1, not 0. The unset
// check comes first because a default wall time would otherwise read as 0, a valid moment in 1970.
int64_t UnixSeconds(const Instant& t) {
  if (!t.set) return kZeroTimeUnix;
  auto s = std::chrono::floor<std::chrono::seconds>(t.wall.time_since_epoch());
  return s.count();
}

proto::PublishSession publishSessionToProto(const PublishSession& s) {
  proto::PublishSession p;
  p.session_id = s.sessionID;
  p.started_at = UnixSeconds(s.startedAt);
  p.ended_at = UnixSeconds(s.endedAt);
  p.segments_count = s.segmentsCount;
  p.segments_total_bytes = s.totalSegmentBytes;
  return p;
}

proto::DownloadSession downloadSessionToProto(const DownloadSession& s) {
  proto::DownloadSession p;
  p.session_id = s.sessionID;
  p.stream_id = s.streamID;
  p.started_at = UnixSeconds(s.startedAt);
  p.ended_at = UnixSeconds(s.endedAt);
  p.segments_count = s.segmentsCount;
  p.segments_total_bytes = s.totalSegmentsBytes;
  p.slices_count = s.slicesCount;
  p.slices_total_bytes = s.totalSlicesBytes;
  p.first_segment_delay = Millis(s.firstSegmentDelay);
  p.max_segment_delay = Millis(s.maxSegmentDelay);
  p.segment_delay_0 = s.segmentDelay0;
  p.segment_delay_1 = s.segmentDelay1;
  p.segment_delay_5 = s.segmentDelay5;
  // Delays are summed in nanoseconds and cut to milliseconds only here, so the loss happens once:
  // two delays of 600,000 ns report 1, where cutting each one first would report 0.
  p.accumulated_delay = Millis(s.accumulatedDelay);
  return p;
}

// Members are initialised in the order the class declares them: opts_ must stay ahead of config_,
// which is bound through it, and of startedAt_, whose Now() calls opts_.now. config_ is a
// reference, so the reader must outlive the reporter.
Metrics::Metrics(std::string networkID, std::string streamID, std::shared_ptr<common::Node> nw,
                 Options opts)
    : reportID_(dozize::client::NewSessionID()),
      networkID_(std::move(networkID)),
      streamID_(std::move(streamID)),
      nw_(std::move(nw)),
      opts_(std::move(opts)),
      config_(opts_.config ? *opts_.config : config::Global()),
      startedAt_(Now()) {}

// The report task uses this object's members, so it must have finished before they are destroyed.
// The stop request cancels the loop's context, which ends a wait for the next tick.
Metrics::~Metrics() {
  tasks_.RequestStop();
  tasks_.Wait();
}

// An injected clock replaces both readings at once, so durations and reported times follow the
// same source.
Instant Metrics::Now() const {
  if (opts_.now) return opts_.now();
  return Instant{std::chrono::system_clock::now(), std::chrono::steady_clock::now(), true};
}

// The lambdas hold a bare this, so the reporter must be alive whenever the bus raises one of these
// events.
void Metrics::reigsterEventHandlers(event::EventBus& bus) {
  bus.On<event::EventDownloadStart>([this](const std::string& id) { onDownloadStart(id); });
  bus.On<event::EventDownloadEnd>([this](const std::string& id) { onDownloadEnd(id); });
  bus.On<event::EventDownloadNewSlice>(
      [this](const event::PayloadOf<event::EventDownloadNewSlice>& p) {
        // A null payload is dropped without a warning.
        if (p) onDownloadNewSlice(*p);
      });
  bus.On<event::EventDownloadNewSegment>(
      [this](const event::PayloadOf<event::EventDownloadNewSegment>& p) {
        if (p) onDownloadNewSegment(*p);
      });
  bus.On<event::EventPublishStart>([this](const event::DescriptionRef&) { onPublishStart(); });
  bus.On<event::EventPublishEnd>([this](const event::NoPayload&) { onPublishEnd(); });
  bus.On<event::EventPublishNewSegment>([this](uint64_t n) { onPublishNewSegment(n); });
}

void Metrics::start() {
  // Part of the program's start: without its thread the program does not start.
  if (auto st = tasks_.Go([this](std::stop_token stop) { mainLoop(stop); }); !st) {
    Log().Fatalf("Failed to start metrics client: {}", st.error());
  }
}

// --- publish sessions -------------------------------------------------------------------------

void Metrics::onPublishStart() {
  std::lock_guard lock(mu_);
  if (activePublishSession_) {
    Log().Warn("Must end previous publish session before starting new one");
    // The helper expects mu_ to be held. Calling onPublishEnd here instead would lock the same
    // non-recursive mutex twice.
    endPublishSession();
  }
  PublishSession s;
  s.sessionID = dozize::client::NewSessionID();
  s.startedAt = Now();
  activePublishSession_ = std::move(s);
}

void Metrics::onPublishNewSegment(uint64_t size) {
  std::lock_guard lock(mu_);
  if (!activePublishSession_) {
    Log().Warn("PublishSegment() called but there is no active publish session");
    // A segment outside a session is counted nowhere; it does not open a session.
    return;
  }
  activePublishSession_->segmentsCount++;
  activePublishSession_->totalSegmentBytes += size;
}

void Metrics::onPublishEnd() {
  std::lock_guard lock(mu_);
  endPublishSession();
}

void Metrics::endPublishSession() {
  if (!activePublishSession_) {
    Log().Warn("EndPublishSession() called but there is no active publish session");
    return;
  }
  activePublishSession_->endedAt = Now();
  completedPublishSessions_.push_back(std::move(*activePublishSession_));
  // Moving the value out leaves the optional engaged, so without this reset the ended session
  // would still count as active and be reported twice.
  activePublishSession_.reset();
}

// --- download sessions ------------------------------------------------------------------------

void Metrics::onDownloadStart(const std::string& streamID) {
  std::lock_guard lock(mu_);
  // Sessions are keyed by stream, so different streams run side by side, while a second start for
  // the same stream first moves the old record to the completed ones.
  if (activeDownloadSession_.count(streamID)) {
    Log().Warnf("Must end previous download session before starting new one: {}", streamID);
    endDownloadSession(streamID);
  }
  DownloadSession s;
  s.sessionID = dozize::client::NewSessionID();
  s.streamID = streamID;
  s.startedAt = Now();
  activeDownloadSession_[streamID] = std::move(s);
}

void Metrics::onDownloadNewSlice(const event::EventDownloadNewSlicePayload& p) {
  std::lock_guard lock(mu_);
  auto it = activeDownloadSession_.find(p.StreamID);
  if (it == activeDownloadSession_.end()) {
    Log().Warn("DownloadSlice() called but there is no active download session");
    return;
  }
  // Slices have their own counters and leave the segment delays alone.
  it->second.slicesCount++;
  it->second.totalSlicesBytes += p.Size;
}

void Metrics::onDownloadEnd(const std::string& streamID) {
  std::lock_guard lock(mu_);
  endDownloadSession(streamID);
}

void Metrics::endDownloadSession(const std::string& streamID) {
  auto it = activeDownloadSession_.find(streamID);
  if (it == activeDownloadSession_.end()) {
    Log().Warn("EndDownloadSession() called but there is no active download session");
    return;
  }
  it->second.endedAt = Now();
  // The record is moved out before the erase, which destroys the map's element and invalidates the
  // iterator.
  completedDownloadSessions_.push_back(std::move(it->second));
  activeDownloadSession_.erase(it);
}

// Example: a session starts at 0 s and a 2000 ms segment arrives at 1 s, so the first delay is 1
// s. The next arrives at 3.5 s: 3.5 - 1 - 2 = 0.5 s, which goes to segmentDelay0, the maximum and
// the sum.
void Metrics::onDownloadNewSegment(const event::EventDownloadNewSegmentPayload& p) {
  std::lock_guard lock(mu_);
  auto it = activeDownloadSession_.find(p.StreamID);
  if (it == activeDownloadSession_.end()) {
    // The media path raises this only between a stream's start and end events; should a
    // segment still come outside them, it is not worth ending the node for.
    Log().Errorf("DownloadSegment() called but there is no active download session: {}",
                 p.StreamID);
    return;
  }
  DownloadSession& s = it->second;
  const Instant now = Now();
  s.segmentsCount++;
  s.totalSegmentsBytes += p.Size;
  if (!s.lastSegmentReceivedAt.set) {
    s.firstSegmentDelay = now.mono - s.startedAt.mono;
  } else {
    // Subtracts the playing time of the previous segment, not of the one arriving, so both last*
    // fields must keep their old values until this is computed.
    const nanoseconds delay = (now.mono - s.lastSegmentReceivedAt.mono) - s.lastSegmentDuration;
    // The maximum starts at 0, so a session whose segments all come early reports 0 rather than a
    // negative value.
    if (delay > s.maxSegmentDelay) s.maxSegmentDelay = delay;
    if (delay < std::chrono::seconds(1)) {
      s.segmentDelay0++;
    } else if (delay < std::chrono::seconds(5)) {
      s.segmentDelay1++;
    } else {
      s.segmentDelay5++;
    }
    // Early arrivals offset late ones: 500 ms late and then 300 ms early leaves 200 ms.
    s.accumulatedDelay += delay;
    // The duration logged is that of the arriving segment, before clamping, while the delay was
    // worked out from the segment before it.
    Log().Debugf("DownloadSegment: streamID={}, duration={}ms, delay={}, accumluatedDelay={}",
                 p.StreamID, p.Duration, DurationText(delay), DurationText(s.accumulatedDelay));
  }
  s.lastSegmentReceivedAt = now;
  // In nanoseconds, within a range whose product cannot overflow: the download side sends
  // no duration past its window's bound, and none below 0.
  s.lastSegmentDuration =
      std::chrono::milliseconds(std::clamp<int64_t>(p.Duration, 0, kLongestSegmentMillis));
}

// --- reports ----------------------------------------------------------------------------------

std::optional<proto::Bytes> Metrics::generateReport() {
  std::lock_guard lock(mu_);
  // Closing a session only moves it between these containers, so once one has begun this test
  // never succeeds again.
  if (!activePublishSession_ && completedPublishSessions_.empty() &&
      activeDownloadSession_.empty() && completedDownloadSessions_.empty()) {
    return std::nullopt;
  }
  proto::MetricsReport r;
  r.info = proto::BasicInfo{};
  r.info->report_id = reportID_;
  r.info->process_started_at = UnixSeconds(startedAt_);
  r.info->report_generated_at = UnixSeconds(Now());
  // Runs with mu_ held, so Addr() must not lead back into a handler. Without a node the address
  // keeps its default.
  if (nw_) r.info->network_address = common::AddrsToString(nw_->Addr());
  r.info->network_id = networkID_;
  r.info->stream_id = streamID_;

  // emplace makes the stats present even when the list stays empty. The running session goes
  // first, then the completed ones in the order they ended.
  auto& pub = r.publish_stats.emplace().sessions;
  if (activePublishSession_) pub.push_back(publishSessionToProto(*activePublishSession_));
  for (const auto& s : completedPublishSessions_) pub.push_back(publishSessionToProto(s));
  auto& down = r.download_stats.emplace().sessions;
  // The map yields running sessions sorted by stream ID, not by start time.
  for (const auto& [id, s] : activeDownloadSession_) down.push_back(downloadSessionToProto(s));
  for (const auto& s : completedDownloadSessions_) down.push_back(downloadSessionToProto(s));
  return r.Marshal();
}

void Metrics::mainLoop(std::stop_token stop) {
  // Settings are read once, when the task starts; a later change takes effect only in a new
  // reporter.
  const std::string server = config_.GetString("remote_metrics_server");
  auto secs = config_.TryGetInt("remote_metrics_report_interval_secs");
  // A value that cannot be read as an integer becomes 0 and so shares the fallback with zero and
  // negative ones; the log line shows the raw text.
  int64_t interval = secs ? *secs : 0;
  if (interval <= 0) {
    Log().Errorf("Invalid remote_metrics_report_interval_secs {:?}, reporting every {} seconds",
                 config_.GetString("remote_metrics_report_interval_secs"), kDefaultIntervalSecs);
    interval = kDefaultIntervalSecs;
  }
  // The loop has no end of its own; the stop token stands for the end of the process.
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  // If the stop was requested before this line, the callback runs at once, so the loop below still
  // ends. It is declared after cancel and so is destroyed before it.
  std::stop_callback on_stop(stop, [&cancel = cancel] { cancel(); });
  sync::Ticker ticker{std::chrono::seconds(interval)};
  while (ticker.C().Recv(ctx)) {
    auto report = generateReport();
    if (!report) continue;
    // Runs on the loop's own task, so one report is finished or given up before the next is built.
    send(ctx, server, *report);
  }
}

void Metrics::send(const sync::Context& ctx, const std::string& server,
                   const proto::Bytes& report) {
  // The address is parsed for each report, so a malformed one logs an error every time a report is
  // due and does not end the loop.
  auto addr = net::SplitHostPort(server);
  if (!addr) {
    Log().Error(addr.error());
    return;
  }
  auto conn = net::Dial(ctx, addr->first, addr->second, kDialLimit);
  if (!conn) {
    Log().Error(conn.error());
    return;
  }
  // Must stay in scope through the write: cancelling closes the connection, so a stop need not
  // wait for a collector that has ceased reading.
  auto watch = (*conn)->CloseOnCancel(ctx);
  if (auto st = (*conn)->Write(report); !st) Log().Error(st.error());
  (*conn)->Close();
}

std::shared_ptr<Metrics> NewMetrics(std::string networkID, std::string streamID,
                                    std::shared_ptr<common::Node> nw, Options opts) {
  // Refers to the reader itself, not to opts, so it stays valid after opts is moved from below;
  // bus is copied out for the same reason.
  const config::Reader& cfg = opts.config ? *opts.config : config::Global();
  event::EventBus* bus = opts.bus;
  std::shared_ptr<event::EventBus> process_bus;
  if (!bus) {
    // Held in a local so that the bus stays alive until the handlers are registered.
    process_bus = event::Service();
    bus = process_bus.get();
  }
  auto m = std::make_shared<Metrics>(std::move(networkID), std::move(streamID), std::move(nw),
                                     std::move(opts));
  // Done before the settings are checked, so Service() also returns a reporter that stays passive.
  SetService(m);
  // When this fails no handler is registered either, so a reporter that sends nothing does not
  // pile up sessions.
  if (cfg.GetBool("remote_metrics") && !cfg.GetString("remote_metrics_server").empty()) {
    if (bus) m->reigsterEventHandlers(*bus);
    m->start();
  }
  return m;
}

// Returns a shared owner, so a caller's reporter stays alive even if SetService replaces it
// meanwhile.
std::shared_ptr<Metrics> Service() {
  std::lock_guard lock(service_mu);
  return service;
}

void SetService(std::shared_ptr<Metrics> m) {
  std::lock_guard lock(service_mu);
  // If this drops the last owner, the old reporter's destructor runs here and waits for its report
  // task with service_mu held, so that task must not call Service().
  service = std::move(m);
}

}  // namespace corvex::relay::metrics::client
