#include "chain/p2p/connection/connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "chain/p2p/connection/flowrate/flowrate.h"
#include "chain/p2p/logger.h"
#include "chain/p2p/types/stack_error.h"
#include "chain/rlp/rlp.h"
#include "platform/net/errors.h"
#include "platform/sync/task_group.h"
#include "platform/sync/waitgroup.h"

namespace corvex::p2p::connection {

namespace {

// How a stop's value reads in the log.
std::string Describe(const std::any& r) {
  if (!r.has_value()) return "<nil>";
  if (const auto* e = std::any_cast<Error>(&r)) return e->message();
  if (const auto* s = std::any_cast<types::StackError>(&r)) return s->Error();
  if (const auto* t = std::any_cast<std::string>(&r)) return *t;
  return "unknown failure";
}

std::string Describe(const types::Message& m) {
  return fmt::format("{{PeerID: {}, ChannelID: {}}}", m.PeerID, m.ChannelID);
}

template <class T>
Expected<common::Bytes> Encode(const T& v) {
  auto b = rlp::EncodeToBytes(v);
  if (!b) return Fail(b.error());
  return common::Bytes(std::move(*b));
}

// An unframed connection reads each packet's RLP through a stream of this limit.
constexpr uint64_t kRawPacketLimit = 1048576;

// A batch that failed to write is tried again after a delay that doubles from the first
// to the last and stays there, so that a dead socket costs a few error lines a minute
// rather than one per packet queued.
constexpr sync::Duration kFirstRetryDelay = std::chrono::milliseconds(100);
constexpr sync::Duration kMaxRetryDelay = std::chrono::seconds(5);

// The queue of messages sent without waiting (QueueMessage), per connection: at most this
// many messages and bytes; one message is always taken when none waits, whatever its size.
constexpr size_t kMaxQueuedMessages = 256;
constexpr size_t kMaxQueuedBytes = 4 << 20;

}  // namespace

// The connection's state and its two threads' routines. The connection holds it, and
// each thread holds it for as long as the thread runs.
class Connection::Core : public std::enable_shared_from_this<Core> {
 public:
  Core(std::unique_ptr<net::Connection> netconn, ConnectionConfig config,
       std::unique_ptr<ChannelGroup> group);

  Expected<crypto::PublicKey> DoEncHandshake(const crypto::PrivateKey& prv,
                                             const crypto::PublicKey& dial);
  bool Start(const sync::Context& ctx);
  void Stop();
  void Wait();
  void CancelConnection();
  void SetPingTimer(int64_t seconds);
  void stopForError(const std::any& r);
  bool enqueue(common::ChannelIDEnum channelID, const std::any& message, bool wait);
  bool queue(common::ChannelIDEnum channelID, std::shared_ptr<const std::vector<uint8_t>> bytes);
  Status ConfirmSession();
  bool CanEnqueueMessage(common::ChannelIDEnum channelID) const;
  // What the connection's destructor does: no handler is called from here on, the
  // threads are told to end and are joined, but for the calling thread.
  void Close();

  std::unique_ptr<net::Connection> netconn_;
  BufWriter bufWriter_;
  flowrate::Monitor sendMonitor_, recvMonitor_;
  BufReader bufReader_;
  BufConn bufConn_;
  std::unique_ptr<ChannelGroup> channelGroup_;
  MessageParser onParse_;
  MessageEncoder onEncode_ = defaultMessageEncoder;
  ReceiveHandler onReceive_;
  ErrorHandler onError_;
  const ConnectionConfig config_;
  std::atomic<uint32_t> pendingPings_{0};
  std::atomic<uint64_t> refusedQueued_{0};

 private:
  // The send thread's wake-ups: the two pulses (each a queue of room one), the flush
  // timer's deadline and the ping timer's next tick, and the stop.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool send = false, pong = false, stop = false;
    std::optional<sync::TimePoint> flushAt;  // armed flush timer
    // After a failed batch: no batch before this time, however many pulses come.
    std::optional<sync::TimePoint> retryAt;
    sync::Duration retryDelay{};  // the delay after the last failure; zero after a success
    sync::TimePoint nextPing;
    sync::Duration pingPeriod{};
  };
  enum class Event { kStop, kSend, kPong, kPing, kFlush };

  // Closes the socket; false when the connection had closed it already.
  bool closeSocket();
  void scheduleSendPulse();
  void schedulePongPulse();
  void armFlushTimer();
  Event nextEvent();

  void sendRoutine();
  void recvRoutine();
  // Up to PacketBatchSize packets; their frames go out in one write at the end.
  void sendPacketBatch();
  enum class StepResult { kSent, kExhausted, kFailed };
  StepResult sendPacket();
  Status writePacket(const Packet& p);
  // The send thread's writes end at the fourth ping tick from now: a peer that stops
  // reading is given up when one that stops answering would be (see connection.h).
  void armWriteDeadline();
  // Moves messages of the send queue into their channels while these have room, oldest
  // first per channel.
  void drainQueued();
  Status sendPingPong(bool ping);
  Expected<Packet> readPacket();
  void handlePingPong(const Packet& p);
  void handleReceivedPacket(const Packet& p);

  std::atomic<uint32_t> errored_{0};
  std::atomic<bool> closed_{false};        // the connection went: no handler any more
  std::atomic<bool> socketClosed_{false};  // the connection has closed its socket
  Wake wake_;
  std::mutex rmu_, wmu_;
  std::unique_ptr<RlpxFrameRW> rw_;
  // The packet ConfirmSession read: the first the receive thread handles.
  std::optional<Packet> first_;
  // The messages sent without waiting, not yet in their channels' buffers.
  struct Queued {
    common::ChannelIDEnum channel;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
  };
  std::mutex queueMu_;
  std::deque<Queued> queued_;
  size_t queuedBytes_ = 0;
  std::atomic<bool> hasQueued_{false};
  std::vector<uint8_t> rawWrite_;  // the send thread's buffer for unframed packets
  std::vector<uint8_t> batch_;     // the frames of the batch being sent
  sync::WaitGroup wg_;
  sync::Context ctx_;
  sync::CancelFunc cancel_;
  std::atomic<bool> started_{false};
  // Stop ran: a Start after it runs the threads only to their end.
  std::atomic<bool> stopped_{false};
  sync::Context::CallbackId stopWatch_ = 0;
  // Last, so that it goes first: its destructor joins what is left of the threads.
  sync::TaskGroup tasks_;
};

ConnectionConfig GetDefaultConnectionConfig() { return ConnectionConfig{}; }

Expected<common::Bytes> defaultMessageEncoder(common::ChannelIDEnum, const std::any& message) {
  if (const auto* b = std::any_cast<common::Bytes>(&message)) return Encode(*b);
  if (const auto* v = std::any_cast<std::vector<uint8_t>>(&message)) return Encode(*v);
  if (const auto* s = std::any_cast<std::string>(&message)) return Encode(*s);
  if (const auto* u = std::any_cast<uint64_t>(&message)) return Encode(*u);
  if (const auto* r = std::any_cast<rlp::RawValue>(&message)) {
    return common::Bytes(std::vector<uint8_t>(r->begin(), r->end()));
  }
  return Fail("rlp: message type is not RLP-serializable");
}

std::unique_ptr<Connection> Connection::CreateConnection(std::unique_ptr<net::Connection> netconn,
                                                         ConnectionConfig config) {
  Logger().Debugf("Create connection, local: {}, remote: {}", netconn->LocalAddr(),
                  netconn->RemoteAddr());
  auto group = ChannelGroup::New(common::kConnectionChannelIDs);
  if (!group) {
    Logger().Error("Invalid channel selection strategy");
    return nullptr;
  }
  return std::unique_ptr<Connection>(
      new Connection(std::make_shared<Core>(std::move(netconn), config, std::move(group))));
}

Connection::Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Connection::~Connection() { core_->Close(); }

void Connection::SetMessageParser(MessageParser p) { core_->onParse_ = std::move(p); }
void Connection::SetMessageEncoder(MessageEncoder e) { core_->onEncode_ = std::move(e); }
void Connection::SetReceiveHandler(ReceiveHandler h) { core_->onReceive_ = std::move(h); }
void Connection::SetErrorHandler(ErrorHandler h) { core_->onError_ = std::move(h); }
net::Connection* Connection::GetNetconn() const { return core_->netconn_.get(); }
net::ByteStream* Connection::GetBufNetconn() { return &core_->bufConn_; }
BufReader* Connection::GetBufReader() { return &core_->bufReader_; }
Expected<crypto::PublicKey> Connection::DoEncHandshake(const crypto::PrivateKey& prv,
                                                       const crypto::PublicKey& dial) {
  return core_->DoEncHandshake(prv, dial);
}
bool Connection::Start(const sync::Context& ctx) { return core_->Start(ctx); }
void Connection::Stop() { core_->Stop(); }
void Connection::Wait() { core_->Wait(); }
void Connection::CancelConnection() { core_->CancelConnection(); }
bool Connection::EnqueueMessage(common::ChannelIDEnum channelID, const std::any& message) {
  return core_->enqueue(channelID, message, true);
}
bool Connection::AttemptToEnqueueMessage(common::ChannelIDEnum channelID, const std::any& message) {
  return core_->enqueue(channelID, message, false);
}
bool Connection::CanEnqueueMessage(common::ChannelIDEnum channelID) const {
  return core_->CanEnqueueMessage(channelID);
}
bool Connection::QueueMessage(common::ChannelIDEnum channelID, const std::any& message) {
  auto bytes = core_->onEncode_(channelID, message);
  if (!bytes) {
    Logger().Errorf("Failed to encode message to bytes: {}, error: {}", message.type().name(),
                    bytes.error().message());
    return false;
  }
  return core_->queue(channelID, std::make_shared<const std::vector<uint8_t>>(std::move(*bytes)));
}
bool Connection::QueueEncoded(common::ChannelIDEnum channelID,
                              std::shared_ptr<const std::vector<uint8_t>> bytes) {
  return core_->queue(channelID, std::move(bytes));
}
uint64_t Connection::RefusedQueued() const { return core_->refusedQueued_.load(); }
Status Connection::ConfirmSession() { return core_->ConfirmSession(); }
void Connection::SetPingTimer(int64_t seconds) { core_->SetPingTimer(seconds); }
void Connection::stopForError(const std::any& r) { core_->stopForError(r); }
const ConnectionConfig& Connection::config() const { return core_->config_; }
ChannelGroup& Connection::channelGroup() { return *core_->channelGroup_; }
uint32_t Connection::pendingPings() const { return core_->pendingPings_.load(); }

Connection::Core::Core(std::unique_ptr<net::Connection> netconn, ConnectionConfig config,
                       std::unique_ptr<ChannelGroup> group)
    : netconn_(std::move(netconn)),
      bufWriter_(netconn_.get()),
      sendMonitor_(flowrate::Duration::zero(), flowrate::Duration::zero()),
      recvMonitor_(flowrate::Duration::zero(), flowrate::Duration::zero()),
      bufReader_(netconn_.get()),
      bufConn_(netconn_.get(), &bufReader_),
      channelGroup_(std::move(group)),
      config_(config) {
  wake_.pingPeriod = config_.PingTimeout;
  wake_.nextPing = sync::Clock::now() + wake_.pingPeriod;
}

void Connection::Core::Close() {
  // The owner is going: a failure during the shutdown reaches no handler, and no message
  // reaches a handler any more.
  errored_.store(1);
  closed_.store(true);
  if (started_.load()) cancel_();
  {
    std::lock_guard<std::mutex> lock(wake_.mu);
    wake_.stop = true;
  }
  wake_.cv.notify_all();
  (void)closeSocket();
  tasks_.Wait();
}

bool Connection::Core::closeSocket() {
  if (socketClosed_.exchange(true)) return false;
  netconn_->Close();
  return true;
}

Expected<crypto::PublicKey> Connection::Core::DoEncHandshake(const crypto::PrivateKey& prv,
                                                             const crypto::PublicKey& dial) {
  auto own = prv.PublicKey().ToBytes();
  auto peer = dial.ToBytes();
  if (own.size() != 65 || peer.size() != 65) return Fail("invalid static key for handshake");
  auto eprv = ecies::ImportECDSA(prv.ToBytes());
  if (!eprv) return Fail(eprv.error());
  const bool initiator = isInitiator(own, peer);
  Expected<secrets> sec;
  if (initiator) {
    auto remote = importPublicKey(peer);
    if (!remote) return Fail(remote.error());
    sec = initiatorEncHandshake(bufConn_, *eprv, *remote);
  } else {
    sec = receiverEncHandshake(bufConn_, *eprv);
  }
  if (!sec) return Fail(sec.error());
  crypto::PublicKey remote_key = initiator ? dial : sec->Remote;
  auto rw = RlpxFrameRW::New(&bufConn_, std::move(*sec));
  if (!rw) return Fail(rw.error());
  (*rw)->SetReadLimit(maxPacketFrameSize);
  std::lock_guard<std::mutex> lock(wmu_);
  rw_ = std::move(*rw);
  return remote_key;
}

Status Connection::Core::ConfirmSession() {
  if (!rw_) return Fail("no frame layer to confirm");
  Packet ping{common::ChannelIDPing, common::Bytes{uint8_t{0x00}}, 1, 0};
  {
    std::lock_guard<std::mutex> lock(wmu_);
    if (auto st = rw_->WritePacket(ping); !st) return st;
  }
  pendingPings_.fetch_add(1);
  std::lock_guard<std::mutex> lock(rmu_);
  auto p = rw_->ReadPacket();
  if (!p) return Fail(p.error());
  first_ = std::move(*p);
  return {};
}

bool Connection::Core::Start(const sync::Context& ctx) {
  auto [c, cancel] = sync::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  started_.store(true);
  stopWatch_ = ctx_.OnCancel([this] {
    {
      std::lock_guard<std::mutex> lock(wake_.mu);
      wake_.stop = true;
    }
    wake_.cv.notify_all();
  });
  // A Stop that came first found nothing to cancel: the peer table may stop a peer it
  // replaces while the peer's own handshake thread is still on its way to this Start.
  // Either this thread sees the stop or the Stop sees the start (both flags are
  // sequentially consistent), so the context ends either way.
  if (stopped_.load()) cancel();
  wg_.Add(1);
  // Without its two threads the connection does not start: it is closed, and the one
  // routine that did start ends with the context.
  if (!tasks_.Go([self = shared_from_this()] { self->sendRoutine(); })) {
    wg_.Done();
    cancel();
    (void)closeSocket();
    return false;
  }
  if (!tasks_.Go([self = shared_from_this()] { self->recvRoutine(); })) {
    cancel();
    (void)closeSocket();
    return false;
  }
  return true;
}

void Connection::Core::Stop() {
  if (!netconn_) return;
  Logger().Warnf("Stopping connection, local: {}, remote: {}", netconn_->LocalAddr(),
                 netconn_->RemoteAddr());
  stopped_.store(true);
  // The socket's own close cannot fail; closing it a second time is the failure there is.
  if (!closeSocket()) Logger().Warnf("Failed to close connection: {}", net::kErrClosed.message());
  if (started_.load()) cancel_();
}

void Connection::Core::Wait() {
  wg_.Wait();
  (void)closeSocket();
}

void Connection::Core::CancelConnection() {
  if (started_.load()) cancel_();
}

void Connection::Core::SetPingTimer(int64_t seconds) {
  if (seconds <= 0) return;  // a repeat timer needs a positive period
  {
    std::lock_guard<std::mutex> lock(wake_.mu);
    wake_.pingPeriod = std::chrono::seconds(seconds);
    wake_.nextPing = sync::Clock::now() + wake_.pingPeriod;
  }
  wake_.cv.notify_all();
}

void Connection::Core::scheduleSendPulse() {
  {
    std::lock_guard<std::mutex> lock(wake_.mu);
    if (wake_.send) return;  // a pulse is pending already
    wake_.send = true;
  }
  wake_.cv.notify_all();
}

void Connection::Core::schedulePongPulse() {
  {
    std::lock_guard<std::mutex> lock(wake_.mu);
    if (wake_.pong) return;
    wake_.pong = true;
  }
  wake_.cv.notify_all();
}

void Connection::Core::armFlushTimer() {
  std::lock_guard<std::mutex> lock(wake_.mu);
  if (!wake_.flushAt) wake_.flushAt = sync::Clock::now() + config_.FlushThrottle;
}

Connection::Core::Event Connection::Core::nextEvent() {
  std::unique_lock<std::mutex> lock(wake_.mu);
  for (;;) {
    if (wake_.stop) return Event::kStop;
    auto now = sync::Clock::now();
    if (wake_.retryAt && now >= *wake_.retryAt) {
      wake_.retryAt.reset();
      wake_.send = true;  // the retry of the failed batch
    }
    if (wake_.send && !wake_.retryAt) {
      wake_.send = false;
      return Event::kSend;
    }
    if (wake_.pong) {
      wake_.pong = false;
      return Event::kPong;
    }
    if (now >= wake_.nextPing) {
      // One tick however late; the ticks missed meanwhile are dropped.
      while (wake_.nextPing <= now) wake_.nextPing += wake_.pingPeriod;
      return Event::kPing;
    }
    if (wake_.flushAt && now >= *wake_.flushAt) {
      wake_.flushAt.reset();
      return Event::kFlush;
    }
    auto until = wake_.nextPing;
    if (wake_.flushAt) until = std::min(until, *wake_.flushAt);
    if (wake_.retryAt) until = std::min(until, *wake_.retryAt);
    wake_.cv.wait_until(lock, until);
  }
}

void Connection::Core::sendRoutine() {
  try {
    for (bool running = true; running;) {
      switch (nextEvent()) {
        case Event::kStop:
          running = false;
          break;
        case Event::kSend:
          sendPacketBatch();
          break;
        case Event::kPong:
          if (auto st = sendPingPong(false); !st) {
            Logger().Warnf("sendRoutine error: {}", st.error().message());
            stopForError(st.error());
            running = false;
          }
          break;
        case Event::kPing:
          if (pendingPings_.load() < config_.MaxPendingPings) {
            if (auto st = sendPingPong(true); !st) {
              Logger().Warnf("sendRoutine error: {}", st.error().message());
              stopForError(st.error());
              running = false;
              break;
            }
            pendingPings_.fetch_add(1);
          } else {
            stopForError(std::any());
            std::string why = fmt::format("Peer not responding to ping {}", netconn_->RemoteAddr());
            Logger().Warn(why);
            Logger().Warnf("sendRoutine error: {}", why);
            running = false;
          }
          break;
        case Event::kFlush: {
          std::lock_guard<std::mutex> lock(wmu_);
          armWriteDeadline();
          (void)bufWriter_.Flush();
          break;
        }
      }
    }
  } catch (...) {
    stopForError(types::TrapFailure(std::current_exception()));
  }
  (void)closeSocket();
  wg_.Done();
}

void Connection::Core::sendPacketBatch() {
  sendMonitor_.Limit(maxPacketTotalSize, config_.SendRate, true);
  bool exhausted = false, failed = false;
  int64_t sent = 0;
  std::lock_guard<std::mutex> lock(wmu_);
  batch_.clear();
  for (int64_t i = 0; i < config_.PacketBatchSize; i++) {
    StepResult r = sendPacket();
    if (r == StepResult::kFailed) {
      failed = true;
      break;
    }
    if (r == StepResult::kExhausted) {
      exhausted = true;
      break;
    }
    sent++;
  }
  // The batch's frames travel in one write: one system call for up to ten packets.
  if (!batch_.empty()) {
    armWriteDeadline();
    if (auto st = bufConn_.Write(batch_); !st) {
      failed = true;
      if (st.error().Is(net::kErrTimeout)) {
        // The peer read nothing until its fourth ping tick: given up as a silent one is.
        batch_.clear();
        Logger().Warnf("Peer not reading {}", netconn_->RemoteAddr());
        stopForError(st.error());
        return;
      }
    }
  }
  batch_.clear();
  if (failed) {
    Logger().Error("sendPacketBatch: failed to send out packet");
    // The thread comes back for the rest, after a delay (see kFirstRetryDelay).
    std::lock_guard<std::mutex> wl(wake_.mu);
    wake_.retryDelay = wake_.retryDelay == sync::Duration::zero()
                           ? kFirstRetryDelay
                           : std::min(wake_.retryDelay * 2, kMaxRetryDelay);
    wake_.retryAt = sync::Clock::now() + wake_.retryDelay;
    return;
  }
  if (sent > 0) {
    // Only a write that went out shows the socket works again: the retry after a failed
    // batch often finds nothing left (the failed packets were taken from their queues),
    // and were that a success, one failure per message would be logged however seldom
    // the messages come.
    std::lock_guard<std::mutex> wl(wake_.mu);
    wake_.retryDelay = sync::Duration::zero();
  }
  // After a full batch the thread comes back for the rest at once.
  if (!exhausted) scheduleSendPulse();
}

// Called with wmu_ held.
Connection::Core::StepResult Connection::Core::sendPacket() {
  if (hasQueued_.load()) drainQueued();
  // A zero-byte message yields an empty packet, which is not sent; the other channels
  // still get their turn in this step.
  const size_t tries = channelGroup_->channels().size();
  for (size_t t = 0; t < tries; t++) {
    Channel* ch = channelGroup_->nextChannel();
    if (!ch) return StepResult::kExhausted;
    Packet p = ch->sendBuf.EmitPacket(ch->id);
    if (p.Bytes.empty() && p.IsEOF == 1 && p.SeqID == 0) continue;
    Status st = rw_ ? rw_->SealPacket(p, batch_) : writePacket(p);
    if (!st) return StepResult::kFailed;
    sendMonitor_.Update(0);
    armFlushTimer();
    return StepResult::kSent;
  }
  return StepResult::kExhausted;
}

Status Connection::Core::writePacket(const Packet& p) {
  if (rw_) return rw_->WritePacket(p);
  rawWrite_.clear();
  rlp::VectorWriter w(&rawWrite_);
  if (auto st = rlp::Encode(w, p); !st) return st;
  return bufWriter_.Write(rawWrite_);
}

void Connection::Core::armWriteDeadline() {
  sync::TimePoint until;
  {
    std::lock_guard<std::mutex> lock(wake_.mu);
    until = wake_.nextPing + wake_.pingPeriod * config_.MaxPendingPings;
  }
  netconn_->SetWriteDeadline(until);
}

void Connection::Core::drainQueued() {
  std::lock_guard<std::mutex> lock(queueMu_);
  // A channel whose buffer refused one message takes none of the later ones either, so
  // that each channel keeps the order its messages came in.
  std::vector<common::ChannelIDEnum> full;
  for (auto it = queued_.begin(); it != queued_.end();) {
    if (std::find(full.begin(), full.end(), it->channel) != full.end()) {
      ++it;
      continue;
    }
    Channel* ch = channelGroup_->getChannel(it->channel);
    if (ch && !ch->sendBuf.TryInsert(std::vector<uint8_t>(*it->bytes))) {
      full.push_back(it->channel);
      ++it;
      continue;
    }
    queuedBytes_ -= it->bytes->size();
    it = queued_.erase(it);
  }
  hasQueued_.store(!queued_.empty());
}

Status Connection::Core::sendPingPong(bool ping) {
  Packet p{common::ChannelIDPing, common::Bytes{static_cast<uint8_t>(ping ? 0x00 : 0x01)}, 1, 0};
  std::lock_guard<std::mutex> lock(wmu_);
  armWriteDeadline();
  if (auto st = writePacket(p); !st) return st;
  sendMonitor_.Update(1);
  return bufWriter_.Flush();
}

Expected<Packet> Connection::Core::readPacket() {
  if (rw_) return rw_->ReadPacket();
  rlp::Stream s(&bufReader_, kRawPacketLimit);
  Packet p;
  if (auto st = s.Decode(&p); !st) return Fail(st.error());
  return p;
}

void Connection::Core::recvRoutine() {
  try {
    if (first_) {
      Packet p = std::move(*first_);
      first_.reset();
      if (p.ChannelID == common::ChannelIDPing) {
        handlePingPong(p);
      } else {
        handleReceivedPacket(p);
      }
      pendingPings_.store(0);
    }
    while (!ctx_.Done() && !closed_.load()) {
      recvMonitor_.Limit(maxPacketTotalSize, config_.RecvRate, true);
      Expected<Packet> p;
      {
        std::lock_guard<std::mutex> lock(rmu_);
        p = readPacket();
      }
      if (!p) {
        Logger().Warnf("recvRoutine: failed to decode packet: {}, error: {}", Packet{}.String(),
                       p.error().message());
        // A frame no sender makes: the peer goes, rather than waiting for its ping check.
        if (p.error().Is(kErrFrameTooLarge)) stopForError(p.error());
        break;
      }
      recvMonitor_.Update(1);
      if (p->ChannelID == common::ChannelIDPing) {
        handlePingPong(*p);
      } else {
        handleReceivedPacket(*p);
      }
      pendingPings_.store(0);  // any packet is a sign of life
    }
  } catch (...) {
    stopForError(types::TrapFailure(std::current_exception()));
  }
}

void Connection::Core::handlePingPong(const Packet& p) {
  if (p.Bytes.size() != 1) {
    Logger().Limited(netconn_->RemoteAddr()).Error("Invalid Ping/Pong packet");
    return;
  }
  switch (p.Bytes[0]) {
    case 0x00:
      schedulePongPulse();
      break;
    case 0x01:
      break;  // the packet itself reset the pending pings
    default:
      Logger().Limited(netconn_->RemoteAddr()).Error("Invalid Ping/Pong signal");
  }
}

void Connection::Core::handleReceivedPacket(const Packet& p) {
  Channel* ch = channelGroup_->getChannel(p.ChannelID);
  if (!ch) return;
  switch (ch->recvBuf.ReceivePacket(p)) {
    case RecvBuffer::Result::kGathering:
    case RecvBuffer::Result::kOutOfOrder:
      return;
    case RecvBuffer::Result::kTooLarge:
      Logger()
          .Limited(netconn_->RemoteAddr())
          .Warnf("Dropped a message on channel {} larger than {} bytes", p.ChannelID,
                 MaxMessageSize(p.ChannelID));
      return;
    case RecvBuffer::Result::kComplete:
      break;
  }
  if (!onParse_ || closed_.load()) return;
  auto msg = onParse_(p.ChannelID, ch->recvBuf.Message());
  if (!msg) {
    // Lines a peer triggers once per message spend the budget of its address.
    Logger()
        .Limited(netconn_->RemoteAddr())
        .Errorf("Error parsing packet: {}, err: {}", p.String(), msg.error().message());
    return;
  }
  if (!onReceive_ || closed_.load()) return;
  // The handler may let the connection go (see Close): from here on only what this
  // thread holds of the core is used.
  if (auto st = onReceive_(*msg); !st) {
    Logger()
        .Limited(netconn_->RemoteAddr())
        .Debugf("Error handling message: {}, err: {}", Describe(*msg), st.error().message());
  }
}

void Connection::Core::stopForError(const std::any& r) {
  Logger().Warnf("Connection error: {}", Describe(r));
  uint32_t expected = 0;
  if (errored_.compare_exchange_strong(expected, 1)) {
    Stop();
    if (onError_) onError_(r);
  }
}

bool Connection::Core::enqueue(common::ChannelIDEnum channelID, const std::any& message,
                               bool wait) {
  Channel* ch = channelGroup_->getChannel(channelID);
  if (!ch) {
    Logger().Errorf("Failed to get channel for ID: {}", channelID);
    return false;
  }
  auto bytes = onEncode_(channelID, message);
  if (!bytes) {
    if (wait) {
      Logger().Errorf("Failed to encode message to bytes: {}, err: {}", message.type().name(),
                      bytes.error().message());
    } else {
      Logger().Errorf("Failed to encode message to bytes: {}, error: {}", message.type().name(),
                      bytes.error().message());
    }
    return false;
  }
  std::vector<uint8_t> raw(std::move(*bytes));
  bool ok = wait ? ch->sendBuf.Insert(std::move(raw)) : ch->sendBuf.TryInsert(std::move(raw));
  if (ok) scheduleSendPulse();
  return ok;
}

bool Connection::Core::queue(common::ChannelIDEnum channelID,
                             std::shared_ptr<const std::vector<uint8_t>> bytes) {
  if (!channelGroup_->getChannel(channelID)) {
    Logger().Errorf("Failed to get channel for ID: {}", channelID);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(queueMu_);
    if (!queued_.empty() &&
        (queued_.size() >= kMaxQueuedMessages || queuedBytes_ + bytes->size() > kMaxQueuedBytes)) {
      refusedQueued_.fetch_add(1);
      return false;
    }
    queuedBytes_ += bytes->size();
    queued_.push_back({channelID, std::move(bytes)});
    hasQueued_.store(true);
  }
  scheduleSendPulse();
  return true;
}

bool Connection::Core::CanEnqueueMessage(common::ChannelIDEnum channelID) const {
  Channel* ch = channelGroup_->getChannel(channelID);
  return ch && ch->sendBuf.CanInsert();
}

}  // namespace corvex::p2p::connection
