#include "chain/p2p/connection/connection.h"

#include <fmt/format.h>

#include <algorithm>

#include "chain/p2p/logger.h"
#include "chain/p2p/types/stack_error.h"
#include "chain/rlp/rlp.h"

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

}  // namespace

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
  return std::unique_ptr<Connection>(new Connection(std::move(netconn), config, std::move(group)));
}

Connection::Connection(std::unique_ptr<net::Connection> netconn, ConnectionConfig config,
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

Connection::~Connection() {
  // The owner is going: a failure during the shutdown reaches no handler.
  errored_.store(1);
  if (started_.load()) cancel_();
  {
    std::lock_guard<std::mutex> lock(wake_.mu);
    wake_.stop = true;
  }
  wake_.cv.notify_all();
  netconn_->Close();
  tasks_.Wait();
}

Expected<crypto::PublicKey> Connection::DoEncHandshake(const crypto::PrivateKey& prv,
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
  auto rw = rlpxFrameRW::New(&bufConn_, std::move(*sec));
  if (!rw) return Fail(rw.error());
  std::lock_guard<std::mutex> lock(wmu_);
  rw_ = std::move(*rw);
  return remote_key;
}

bool Connection::Start(const sync::Context& ctx) {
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
  wg_.Add(1);
  tasks_.Go([this] { sendRoutine(); });
  tasks_.Go([this] { recvRoutine(); });
  return true;
}

void Connection::Stop() {
  if (!netconn_) return;
  Logger().Warnf("Stopping connection, local: {}, remote: {}", netconn_->LocalAddr(),
                 netconn_->RemoteAddr());
  netconn_->Close();
  if (started_.load()) cancel_();
}

void Connection::Wait() {
  wg_.Wait();
  netconn_->Close();
}

void Connection::CancelConnection() {
  if (started_.load()) cancel_();
}

void Connection::SetPingTimer(int64_t seconds) {
  if (seconds <= 0) return;  // a repeat timer needs a positive period
  {
    std::lock_guard<std::mutex> lock(wake_.mu);
    wake_.pingPeriod = std::chrono::seconds(seconds);
    wake_.nextPing = sync::Clock::now() + wake_.pingPeriod;
  }
  wake_.cv.notify_all();
}

void Connection::scheduleSendPulse() {
  {
    std::lock_guard<std::mutex> lock(wake_.mu);
    if (wake_.send) return;  // a pulse is pending already
    wake_.send = true;
  }
  wake_.cv.notify_all();
}

void Connection::schedulePongPulse() {
  {
    std::lock_guard<std::mutex> lock(wake_.mu);
    if (wake_.pong) return;
    wake_.pong = true;
  }
  wake_.cv.notify_all();
}

void Connection::armFlushTimer() {
  std::lock_guard<std::mutex> lock(wake_.mu);
  if (!wake_.flushAt) wake_.flushAt = sync::Clock::now() + config_.FlushThrottle;
}

Connection::Event Connection::nextEvent() {
  std::unique_lock<std::mutex> lock(wake_.mu);
  for (;;) {
    if (wake_.stop) return Event::kStop;
    if (wake_.send) {
      wake_.send = false;
      return Event::kSend;
    }
    if (wake_.pong) {
      wake_.pong = false;
      return Event::kPong;
    }
    auto now = sync::Clock::now();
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
    wake_.cv.wait_until(lock, until);
  }
}

void Connection::sendRoutine() {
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
          (void)bufWriter_.Flush();
          break;
        }
      }
    }
  } catch (...) {
    stopForError(types::TrapFailure(std::current_exception()));
  }
  netconn_->Close();
  wg_.Done();
}

void Connection::sendPacketBatch() {
  sendMonitor_.Limit(maxPacketTotalSize, config_.SendRate, true);
  bool exhausted = false, failed = false;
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
  }
  // The batch's frames travel in one write: one system call for up to ten packets.
  if (!batch_.empty() && !bufConn_.Write(batch_)) failed = true;
  batch_.clear();
  if (failed) Logger().Error("sendPacketBatch: failed to send out packet");
  // After a full batch or a failure the thread comes back for the rest.
  if (!exhausted) scheduleSendPulse();
}

// Called with wmu_ held.
Connection::StepResult Connection::sendPacket() {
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

Status Connection::writePacket(const Packet& p) {
  if (rw_) return rw_->WritePacket(p);
  rawWrite_.clear();
  rlp::VectorWriter w(&rawWrite_);
  if (auto st = rlp::Encode(w, p); !st) return st;
  return bufWriter_.Write(rawWrite_);
}

Status Connection::sendPingPong(bool ping) {
  Packet p{common::ChannelIDPing, common::Bytes{static_cast<uint8_t>(ping ? 0x00 : 0x01)}, 1, 0};
  std::lock_guard<std::mutex> lock(wmu_);
  if (auto st = writePacket(p); !st) return st;
  sendMonitor_.Update(1);
  return bufWriter_.Flush();
}

Expected<Packet> Connection::readPacket() {
  if (rw_) return rw_->ReadPacket();
  rlp::Stream s(&bufReader_, kRawPacketLimit);
  Packet p;
  if (auto st = s.Decode(&p); !st) return Fail(st.error());
  return p;
}

void Connection::recvRoutine() {
  try {
    while (!ctx_.Done()) {
      recvMonitor_.Limit(maxPacketTotalSize, config_.RecvRate, true);
      Expected<Packet> p;
      {
        std::lock_guard<std::mutex> lock(rmu_);
        p = readPacket();
      }
      if (!p) {
        Logger().Warnf("recvRoutine: failed to decode packet: {}, error: {}", Packet{}.String(),
                       p.error().message());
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

void Connection::handlePingPong(const Packet& p) {
  if (p.Bytes.size() != 1) {
    Logger().Error("Invalid Ping/Pong packet");
    return;
  }
  switch (p.Bytes[0]) {
    case 0x00:
      schedulePongPulse();
      break;
    case 0x01:
      break;  // the packet itself reset the pending pings
    default:
      Logger().Error("Invalid Ping/Pong signal");
  }
}

void Connection::handleReceivedPacket(const Packet& p) {
  Channel* ch = channelGroup_->getChannel(p.ChannelID);
  if (!ch) return;
  switch (ch->recvBuf.ReceivePacket(p)) {
    case RecvBuffer::Result::kGathering:
    case RecvBuffer::Result::kOutOfOrder:
      return;
    case RecvBuffer::Result::kTooLarge:
      Logger().Warnf("Dropped a message on channel {} larger than {} bytes", p.ChannelID,
                     MaxMessageSize(p.ChannelID));
      return;
    case RecvBuffer::Result::kComplete:
      break;
  }
  if (!onParse_) return;
  auto msg = onParse_(p.ChannelID, ch->recvBuf.Message());
  if (!msg) {
    Logger().Errorf("Error parsing packet: {}, err: {}", p.String(), msg.error().message());
    return;
  }
  if (!onReceive_) return;
  if (auto st = onReceive_(*msg); !st) {
    Logger().Debugf("Error handling message: {}, err: {}", Describe(*msg), st.error().message());
  }
}

void Connection::stopForError(const std::any& r) {
  Logger().Warnf("Connection error: {}", Describe(r));
  uint32_t expected = 0;
  if (errored_.compare_exchange_strong(expected, 1)) {
    Stop();
    if (onError_) onError_(r);
  }
}

bool Connection::enqueue(common::ChannelIDEnum channelID, const std::any& message, bool wait) {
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

bool Connection::EnqueueMessage(common::ChannelIDEnum channelID, const std::any& message) {
  return enqueue(channelID, message, true);
}

bool Connection::AttemptToEnqueueMessage(common::ChannelIDEnum channelID, const std::any& message) {
  return enqueue(channelID, message, false);
}

bool Connection::CanEnqueueMessage(common::ChannelIDEnum channelID) const {
  Channel* ch = channelGroup_->getChannel(channelID);
  return ch && ch->sendBuf.CanInsert();
}

}  // namespace corvex::p2p::connection
