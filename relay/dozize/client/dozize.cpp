/*
 * Turns media events into reports to a server and hands the decoded replies back. Handlers,
 * queries and mainLoop work on the session record under mu_; those that have something to send
 * call flush, which offers a message and a one-slot reply queue to outgoing_. The sendMsg task
 * takes one request at a time, runs the TCP exchange without touching mu_, and closes the reply
 * queue afterwards. Since outgoing_ has no buffer, a report made while the sender is busy is
 * dropped, not queued. NewDozize ties these together and stores the client for Service.
 */
#include "relay/dozize/client/dozize.h"

#include <uuid/uuid.h>

#include <array>
#include <atomic>

#include "platform/net/errors.h"
#include "platform/net/host_port.h"
#include "platform/net/tcp.h"
#include "relay/common/addrs.h"
#include "relay/common/logger.h"

namespace corvex::relay::dozize::client {

namespace {

const common::Logger kLog("Dozize");

// The slot shares ownership, so a stored client lives on after its creator lets go, until another
// is stored. The atomic lets Service() load while NewDozize stores.
std::atomic<std::shared_ptr<Dozize>>& ServiceSlot() {
  static std::atomic<std::shared_ptr<Dozize>> slot;
  return slot;
}

// An unset time is sent as kZeroTimeUnix; a session still running reports its end that way.
int64_t UnixSeconds(const std::optional<WallClock::time_point>& t) {
  if (!t) return proto::kZeroTimeUnix;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

}  // namespace

std::string NewSessionID() {
  uuid_t id;
  uuid_generate_random(id);
  std::array<char, 37> text{};
  uuid_unparse_lower(id, text.data());
  return std::string(text.data(), 36);
}

// config_ is bound from opts_, not from the parameter, which has been moved from by then; this
// relies on opts_ being declared before config_. The reader is held by reference and must outlive
// the client.
Dozize::Dozize(std::string network_id, std::string stream_id, std::shared_ptr<common::Node> nw,
               Options opts)
    : networkID_(std::move(network_id)),
      streamID_(std::move(stream_id)),
      nw_(std::move(nw)),
      opts_(std::move(opts)),
      config_(opts_.config ? *opts_.config : config::Global()) {
  std::tie(ctx_, cancel_) = sync::WithCancel(sync::Context::Background());
}

// cancel_ goes first, as the sender's receive, its dial and a query's wait all use ctx_. Wait
// comes last, before the members that both tasks use are destroyed.
Dozize::~Dozize() {
  cancel_();
  {
    std::lock_guard lock(stop_mu_);
    tasks_.RequestStop();
  }
  stop_cv_.notify_all();
  outgoing_.Close();
  tasks_.Wait();
}

WallClock::time_point Dozize::Now() const { return opts_.now ? opts_.now() : WallClock::now(); }

// The handlers capture a plain `this`, so the client must stay alive for as long as the bus can
// raise these events.
void Dozize::reigsterEventHandlers(event::EventBus& bus) {
  using namespace event;
  bus.On<EventDownloadStart>([this](const std::string& id) { onDownloadStart(id); });
  bus.On<EventDownloadEnd>([this](const std::string& id) { onDownloadEnd(id); });
  bus.On<EventPublishStart>([this](const DescriptionRef& d) { onPublishStart(d); });
  bus.On<EventPublishEnd>([this](const NoPayload&) { onPublishEnd(); });
  bus.On<EventPublishNewSegment>([this](uint64_t n) { onPublishNewSegment(n); });
  bus.On<EventPublishInfoUpdate>([this](const DescriptionRef& d) { onPublishInfoUpdate(d); });
}

void Dozize::start() {
  // The client's threads are part of the program's start: without them it does not start.
  for (auto st : {tasks_.Go([this](std::stop_token stop) { mainLoop(stop); }),
                  tasks_.Go([this] { sendMsg(); })}) {
    if (!st) kLog.Fatalf("Failed to start dozize client: {}", st.error());
  }
}

// --- event handlers ---------------------------------------------------------------------------

void Dozize::onPublishStart(const event::DescriptionRef& desc) {
  std::lock_guard lock(mu_);
  activePublishSession_ = PublishSession{.sessionID = NewSessionID(), .startedAt = Now()};
  if (desc) streamDesc_ = desc;
  flush();
}

void Dozize::onPublishEnd() {
  std::lock_guard lock(mu_);
  if (activePublishSession_) {
    // The session is marked as ended but kept, so later reports still carry it, with its end time,
    // until the next publish start replaces it.
    activePublishSession_->endedAt = Now();
  } else {
    kLog.Warn("EndPublishSession() called but there is no active publish session");
  }
  flush();
}

void Dozize::onPublishNewSegment(uint64_t /*size*/) {
  std::lock_guard lock(mu_);
  if (activePublishSession_) activePublishSession_->lastPublishedAt = Now();
}

void Dozize::onPublishInfoUpdate(const event::DescriptionRef& desc) {
  std::lock_guard lock(mu_);
  static const proto::StreamDescription kEmpty;
  const auto& next = desc ? *desc : kEmpty;
  // The cover image alone does not count as a change.
  bool changed = !streamDesc_ || streamDesc_->name != next.name ||
                 streamDesc_->short_description != next.short_description ||
                 streamDesc_->long_description != next.long_description;
  // Stored even when nothing counted as changed, so a new cover image goes out with the next
  // report. A null description is treated as an empty one.
  streamDesc_ = desc ? desc : std::make_shared<const proto::StreamDescription>();
  if (changed) flush();
}

void Dozize::onDownloadStart(const std::string& stream_id) {
  std::lock_guard lock(mu_);
  if (activeDownloadSession_.erase(stream_id) > 0) {
    kLog.Warnf("Must end previous download session before starting new one: {}", stream_id);
  }
  // No flush here: the new stream is reported by mainLoop or by whatever report comes first.
  activeDownloadSession_.emplace(stream_id, stream_id);
}

void Dozize::onDownloadEnd(const std::string& stream_id) {
  std::lock_guard lock(mu_);
  if (activeDownloadSession_.erase(stream_id) == 0) {
    kLog.Warn("EndDownloadSession() called but there is no active download session");
  }
}

// --- reports ----------------------------------------------------------------------------------

std::shared_ptr<sync::Chan<ReplyRef>> Dozize::flush() {
  // Set before the send is tried, so a dropped report also restarts the interval that mainLoop
  // measures.
  lastReportAt_ = Now();
  auto msg = std::make_shared<proto::DozizeMessageClient>();
  msg->client_info =
      proto::ClientInfo{.network_address = nw_ ? common::AddrsToString(nw_->Addr()) : std::string(),
                        .network_id = networkID_,
                        .stream_id = streamID_};
  if (activePublishSession_) {
    proto::StreamPublishChannel ch;
    ch.stream_id = streamID_;
    ch.session_id = activePublishSession_->sessionID;
    if (streamDesc_) ch.description = *streamDesc_;
    ch.session_started_at = UnixSeconds(activePublishSession_->startedAt);
    ch.session_ended_at = UnixSeconds(activePublishSession_->endedAt);
    ch.last_segment_at = UnixSeconds(activePublishSession_->lastPublishedAt);
    msg->publish.emplace().channel = std::move(ch);
  }
  // Taking the keyword and the IDs out of the members makes each query part of one report only,
  // even if that report is dropped.
  msg->discover_channels = std::exchange(discoverChannelKeyword_, {});
  msg->query_channels = std::exchange(queryChannels_, {});
  if (!activeDownloadSession_.empty()) {
    auto& join = msg->join.emplace();
    for (const auto& [id, _] : activeDownloadSession_) join.stream_id.push_back(id);
  }
  auto res = std::make_shared<sync::Chan<ReplyRef>>(1);
  // This succeeds only while the sender is waiting in Recv. Otherwise the reply queue is closed at
  // once, so that a query does not sit out its full timeout.
  if (!outgoing_.TrySend(Request{std::move(msg), res})) {
    kLog.Warn("Droping outgoing message");
    res->Close();
  }
  return res;
}

void Dozize::mainLoop(std::stop_token stop) {
  const auto interval = std::chrono::seconds(config_.GetInt("remote_dozize_report_interval_secs"));
  while (true) {
    {
      std::unique_lock lock(stop_mu_);
      // The predicate is constantly false, so only the tick or a stop request ends the wait.
      // stop_mu_ is released before mu_ is taken, so a stop can be requested while a query holds
      // mu_.
      stop_cv_.wait_for(lock, stop, opts_.tick, [] { return false; });
      if (stop.stop_requested()) return;
    }
    std::lock_guard lock(mu_);
    // Any flush counts, not just those made here. With an interval of 5 s and a last report at 0
    // s, the first check at or after 5 s reports.
    bool due = !lastReportAt_ || Now() - *lastReportAt_ >= interval;
    if (due && (activePublishSession_ || !activeDownloadSession_.empty())) flush();
  }
}

// --- queries ----------------------------------------------------------------------------------

// A query holds mu_ while it waits, so the wait is bounded on its own: the connect is
// bounded by conn_timeout and the read by the deadline after it, but the name lookup of the
// socket layer is not, and a hung lookup must not keep every event raiser waiting. A reply
// that comes after this gives up lands in the queue's one slot and is dropped with it.
std::optional<ReplyRef> Dozize::AwaitReply(sync::Chan<ReplyRef>& res) {
  // With the default of 10 s this is 21 s: connect, exchange and one second to spare.
  return res.RecvFor(ctx_, 2 * opts_.conn_timeout + std::chrono::seconds(1));
}

StreamInfoRef Dozize::DiscoverChannels(const std::string& keyword) {
  std::lock_guard lock(mu_);
  // Keyword and flush share one hold of mu_, so no other report can carry the keyword off. The
  // query travels on an ordinary report, sessions included.
  discoverChannelKeyword_ = keyword;
  auto reply = AwaitReply(*flush());
  if (!reply || !*reply || !(*reply)->discover_channels) return nullptr;
  // The result points into the reply and shares its ownership, so the whole reply lives as long as
  // the caller keeps the pointer.
  return StreamInfoRef(*reply, &*(*reply)->discover_channels);
}

StreamInfoRef Dozize::QueryChannels(const std::vector<std::string>& stream_ids) {
  std::lock_guard lock(mu_);
  queryChannels_ = stream_ids;
  auto reply = AwaitReply(*flush());
  if (!reply || !*reply || !(*reply)->queried_channels) return nullptr;
  return StreamInfoRef(*reply, &*(*reply)->queried_channels);
}

// --- the exchange -----------------------------------------------------------------------------

void Dozize::sendMsg() {
  while (auto req = outgoing_.Recv(ctx_)) {
    doSendMsg(*req);
    req->res->Close();  // every path: a waiting query never outlives its exchange
  }
}

void Dozize::doSendMsg(const Request& req) {
  auto addr = net::SplitHostPort(config_.GetString("remote_dozize_server"));
  if (!addr) {
    kLog.Error(addr.error().message());
    return;
  }
  // Lookup and connect are bounded too: a query holds mu_ meanwhile, and with it every
  // media task that raises a session event.
  auto conn =
      net::Dial(ctx_, addr->first, addr->second, opts_.conn_timeout, AF_UNSPEC, opts_.lookup);
  if (!conn) {
    kLog.Error(conn.error().message());
    return;
  }
  auto& c = **conn;
  auto body = req.msg->Marshal();
  // One deadline covers writing the report and reading the whole reply; connecting has its own
  // limit.
  c.SetDeadline(net::Clock::now() + opts_.conn_timeout);

  std::array<uint8_t, 8> len{};
  uint64_t n = body.size();
  // Fills from the last byte backwards: a size of 300 puts 44 in len[7] and 1 in len[6].
  for (int i = 7; i >= 0; i--, n >>= 8) len[i] = static_cast<uint8_t>(n);
  if (auto st = c.Write(len); !st) {
    kLog.Error(st.error().message());
    c.Close();
    return;
  }
  if (auto st = c.Write(body); !st) {
    kLog.Error(st.error().message());
    c.Close();
    return;
  }

  std::vector<uint8_t> buf(kMaxMsgSize);
  size_t got = 0;
  // The reply has no length prefix: the server's close marks its end, so EOF is the normal way
  // out. Reading also stops once the buffer is full.
  while (got < buf.size()) {
    auto r = c.Read(std::span(buf).subspan(got));
    if (!r) {
      if (r.error().Is(net::kErrEof)) break;
      kLog.Errorf("Error reading message: err={}, n={}", r.error().message(), got);
      c.Close();
      return;
    }
    if (*r == 0) break;
    got += *r;
  }
  c.Close();
  buf.resize(got);

  auto reply = std::make_shared<proto::DozizeMessageServer>();
  if (auto st = reply->Unmarshal(buf); !st) {
    kLog.Errorf("Received invalid data: err={}, n={}", st.error().message(), got);
    return;
  }
  // The overlay and the query get the same object, hence the pointer to const.
  ReplyRef shared = reply;
  if (!ch_.TrySend(shared)) kLog.Debug("Dropped message");
  req.res->TrySend(shared);  // one slot, never waits
}

// --- construction -----------------------------------------------------------------------------

std::shared_ptr<Dozize> NewDozize(std::string network_id, std::string stream_id,
                                  std::shared_ptr<common::Node> nw, Options opts) {
  // The reader and the bus are picked before opts is moved into the client below.
  const config::Reader& cfg = opts.config ? *opts.config : config::Global();
  event::EventBus* bus = opts.bus;
  std::shared_ptr<event::EventBus> service_bus;
  if (!bus) {
    service_bus = event::Service();
    bus = service_bus.get();
  }
  auto d = std::make_shared<Dozize>(std::move(network_id), std::move(stream_id), std::move(nw),
                                    std::move(opts));
  // Stored even when reporting is switched off. No sender runs then, so a query's report is
  // dropped and the query returns null.
  ServiceSlot().store(d);
  if (cfg.GetBool("remote_dozize") && !cfg.GetString("remote_dozize_server").empty()) {
    if (bus) d->reigsterEventHandlers(*bus);
    d->start();
  }
  return d;
}

std::shared_ptr<Dozize> Service() { return ServiceSlot().load(); }

}  // namespace corvex::relay::dozize::client
