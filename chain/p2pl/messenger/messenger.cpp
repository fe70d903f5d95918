/*
 * Joins the libp2p host, the peer table, the registered channel handlers and the pubsub topics.
 * Connection notices are queued in events_, and ProcessLoop creates or removes peers from them;
 * HandleStream also creates a peer when its stream arrives first. Received bytes reach a channel's
 * handler from topics through ReadTopic, from lasting streams through ReadMessages, and from
 * one-message streams in HandleStream itself. Outgoing messages go to a topic through Publish or
 * to one peer through Send. Readers stop with ctx_, which exists from construction, while the
 * threads of Start run on a child of the caller's context.
 */
#include "chain/p2pl/messenger/messenger.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "chain/log/sample.h"
#include "chain/p2pl/common/logger.h"
#include "platform/config/reader.h"

namespace corvex::p2pl::messenger {

namespace {

using corvex::common::ChannelIDEnum;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kConnectInterval = 1000;  // ms: the pauses before dials are below it
// Seeds are checked at this pace when only seeds may connect, and at the slower one below
// otherwise.
constexpr auto kHighConnectivityCheckInterval = seconds(10);
constexpr auto kLowConnectivityCheckInterval = seconds(60);
constexpr auto kSufficiencyCheckInterval = seconds(60);
constexpr auto kStatsInterval = seconds(3);
constexpr auto kBootstrapInterval = seconds(10);
// The interval is waited out after a query ends, so a query that uses all of its 10 seconds puts
// 20 seconds between two starts.
constexpr auto kBootstrapTimeout = seconds(10);

const log::Entry& Log() { return common::Logger(); }

// The key is looked up on each call and nothing is kept, so the peer limits follow the
// configuration as it stands at that moment.
int64_t ConfigInt(const char* key, int64_t fallback) {
  auto& cfg = config::Global();
  return cfg.IsSet(key) ? cfg.GetInt(key) : fallback;
}

bool ConfigBool(const char* key, bool fallback) {
  auto& cfg = config::Global();
  return cfg.IsSet(key) ? cfg.GetBool(key) : fallback;
}

// Two addresses a and b give "[a b]", and an empty list gives "[]".
std::string AddrsText(const std::vector<libp2p::Multiaddr>& addrs) {
  std::string out = "[";
  for (size_t i = 0; i < addrs.size(); ++i) out += (i ? " " : "") + addrs[i].ToString();
  return out + "]";
}

// The doubled braces are fmt's escape for literal ones: the text reads {id: [a b]}.
std::string InfoText(const libp2p::AddrInfo& info) {
  return fmt::format("{{{}: {}}}", info.id.ToString(), AddrsText(info.addrs));
}

// Must name the same channels as MessageSizeLimit: ReadMessages picks the buffer pool with this
// test and the size limit with the other.
bool IsBlockChannel(ChannelIDEnum c) {
  return c == corvex::common::ChannelIDBlock || c == corvex::common::ChannelIDProposal;
}

// The whole of a stream, refused once it grows past limit.
Expected<std::vector<uint8_t>> ReadAll(net::ByteStream& s, int64_t limit) {
  std::vector<uint8_t> out, buf(16384);
  for (;;) {
    auto n = s.Read(buf);
    if (!n) return Fail(n.error());
    // A read of zero bytes marks the end of the stream, and only then is the message complete.
    if (*n == 0) return out;
    // Tested before the append, so out never grows past limit. A message of exactly limit bytes
    // passes: 1048576 bytes are 64 full reads of 16384, and one byte more fails.
    if (static_cast<int64_t>(out.size() + *n) > limit) {
      return Fail(fmt::format("message exceeds the peer message size limit of {} bytes", limit));
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

// A channel of capacity 0 that this code neither sends on nor closes, so it carries no delivery
// result to the caller.
std::shared_ptr<sync::Chan<bool>> EmptyQueue() { return std::make_shared<sync::Chan<bool>>(0); }

}  // namespace

// The other members are initialised from opts_, not from the moved-from parameter, so opts_ must
// stay declared before them in the class. Each pool's capacity equals its number of buffers, which
// leaves room for the fills below and for each buffer's return.
Messenger::Messenger(MessengerOptions options)
    : opts_(std::move(options)),
      host_(opts_.host),
      peerTable_(opts_.peerDB),
      msgBlockBufferPool_(opts_.blockBuffers),
      msgNormalBufferPool_(opts_.normalBuffers) {
  // Keyed by peer id: of two entries for the same id, the later one stays.
  for (const auto& s : opts_.seedPeers) seedPeers_[s.id] = s;
  for (size_t i = 0; i < opts_.blockBuffers; ++i) {
    // Buffers are allocated in full here, at the channel's largest message size: 4 block buffers
    // take 48 MiB before a message arrives.
    msgBlockBufferPool_.TrySend(std::vector<uint8_t>(common::kMaxBlockMessageSize));
  }
  for (size_t i = 0; i < opts_.normalBuffers; ++i) {
    msgNormalBufferPool_.TrySend(std::vector<uint8_t>(common::kMaxNormalMessageSize));
  }
  std::tie(ctx_, cancel_) = sync::WithCancel(sync::Context());
}

// Cuts off the sources of new work first, then cancels and closes what running threads may wait
// on, and joins them last. The joins must come before the members go, because handler calls, tasks
// and dials all use this object.
Messenger::~Messenger() {
  if (connectedHandler_) host_->RemoveConnectedHandler(connectedHandler_);
  if (disconnectedHandler_) host_->RemoveDisconnectedHandler(disconnectedHandler_);
  {
    std::lock_guard<std::mutex> lock(handlersMu_);
    for (const auto& [channel, handler] : msgHandlerMap_)
      host_->RemoveStreamHandler(ProtocolOf(channel));
  }
  // The callback calls cancel_ on this object, and the caller's context may live longer than the
  // messenger.
  if (parentCallback_) parentCtx_.RemoveOnCancel(parentCallback_);
  if (cancelRun_) cancelRun_();
  if (cancel_) cancel_();
  events_.Close();
  for (const auto& p : peerTable_.GetAllPeers(false)) p->Stop();
  // Closed before the waits below, because the readers waited for there draw their buffers from
  // these pools.
  msgBlockBufferPool_.Close();
  msgNormalBufferPool_.Close();
  handlerCalls_.Wait();
  // Tasks are joined before dials because MaintainConnectivity, itself a task, starts dials; in
  // the other order a new dial could begin after the wait for them.
  tasks_.RequestStop();
  tasks_.Wait();
  dials_.Wait();
}

// One string serves as both stream protocol and topic name, so both ends need the same prefix.
// With the prefix "/msg/", channel number 2 becomes "/msg/2".
std::string Messenger::ProtocolOf(ChannelIDEnum channel) const {
  return opts_.protocolPrefix + std::to_string(channel);
}

std::string Messenger::ID() { return host_->id().ToString(); }

bool Messenger::IsSeed(const libp2p::PeerId& id) const { return seedPeers_.count(id) > 0; }

// Compares the ids as text, so two nodes reach opposite answers without talking to each other: if
// the ids are "B" and "A", B is outbound to A and A is not outbound to B. HandleStream relies on
// this to decide which side may open streams.
bool Messenger::IsOutboundTo(const libp2p::PeerId& id) const {
  return host_->id().ToString() > id.ToString();
}

// Returns a shared pointer, so the handler stays alive after the lock is released and callers run
// it without holding handlersMu_. Null means that the channel has no handler, which each caller
// must check.
std::shared_ptr<p2p::MessageHandler> Messenger::HandlerOf(ChannelIDEnum channel) const {
  std::lock_guard<std::mutex> lock(handlersMu_);
  auto it = msgHandlerMap_.find(channel);
  return it == msgHandlerMap_.end() ? nullptr : it->second;
}

// The flag is ignored here and in PeerURLs: the result is the same for true and false.
std::vector<std::string> Messenger::Peers(bool) {
  std::vector<std::string> out;
  for (const auto& id : peerTable_.GetAllPeerIDs()) out.push_back(id.ToString());
  return out;
}

std::vector<std::string> Messenger::PeerURLs(bool) {
  std::vector<std::string> out;
  for (const auto& p : peerTable_.GetAllPeers(false)) out.push_back(InfoText(p->AddrInfo()));
  return out;
}

// An id that does not parse counts as a peer that does not exist.
bool Messenger::PeerExists(const std::string& peerID) {
  auto id = libp2p::PeerId::Parse(peerID);
  return id && peerTable_.PeerExists(*id);
}

// Returns false when the id does not parse or is not in the table. The content is passed on
// unencoded; AttachHandlersToPeer gave the peer its encoder.
bool Messenger::Send(const std::string& peerID, const p2p::types::Message& message) {
  auto id = libp2p::PeerId::Parse(peerID);
  if (!id) return false;
  auto p = peerTable_.GetPeer(*id);
  if (!p) return false;
  return p->Send(message.ChannelID, message.Content);
}

// Sends to the channel's topic, not to single peers. The channel needs a registered handler even
// for sending, since the handler does the encoding.
Status Messenger::Publish(const p2p::types::Message& message) {
  Log().Debug("Publishing messages...");
  auto handler = HandlerOf(message.ChannelID);
  if (!handler) return Fail(fmt::format("no message handler for channel {}", message.ChannelID));
  auto bytes = handler->EncodeMessage(message.Content);
  if (!bytes) {
    Log().Errorf("Encoding error: {}", bytes.error().message());
    return Fail(bytes.error());
  }
  if (!opts_.pubsub) return Fail("no pubsub instance");
  auto st = opts_.pubsub->Publish(ProtocolOf(message.ChannelID), *bytes);
  if (!st) {
    log::Standard().Errorf("Failed to publish to gossipsub topic: {}", st.error().message());
    return st;
  }
  return {};
}

// The result of Publish is dropped, so a caller that must know of a failure has to call Publish
// itself.
std::shared_ptr<sync::Chan<bool>> Messenger::Broadcast(const p2p::types::Message& message, bool) {
  Log().Debug("Broadcasting messages...");
  (void)Publish(message);
  return EmptyQueue();
}

std::shared_ptr<sync::Chan<bool>> Messenger::BroadcastToNeighbors(
    const p2p::types::Message& message, int64_t maxNumPeersToBroadcast, bool) {
  // Each send runs as its own task with copies of target and message, because the caller's message
  // may be gone before the task runs.
  for (auto& target : samplePeers(maxNumPeersToBroadcast)) {
    // Without a thread for the next send, the rest of the neighbours go without it.
    if (!tasks_.Go([this, target, message] { Send(target, message); })) break;
  }
  return EmptyQueue();
}

// Takes seeds first and fills the rest with a random choice of other peers. With 2 seeds and a
// maximum of 5, both seeds and up to 3 others are returned; with 3 seeds and a maximum of 2, the
// first two seeds in map order.
std::vector<std::string> Messenger::samplePeers(int64_t maxNumPeers) {
  std::vector<std::string> out;
  for (const auto& [id, info] : seedPeers_) {
    out.push_back(id.ToString());
    if (static_cast<int64_t>(out.size()) >= maxNumPeers) return out;
  }
  std::vector<std::string> candidates;
  for (const auto& id : peerTable_.GetAllPeerIDs()) {
    // Seeds are already in out, so letting them through here would send them the message twice.
    if (id == host_->id() || IsSeed(id)) continue;
    candidates.push_back(id.ToString());
  }
  int64_t want = maxNumPeers - static_cast<int64_t>(seedPeers_.size());
  // The clamp keeps the 64-bit count within the range of int, so a huge maximum does not change
  // its value in the cast.
  auto sample = log::Sample(candidates, static_cast<int>(std::clamp<int64_t>(want, -1, INT32_MAX)));
  for (const auto& id : sample) {
    if (static_cast<int64_t>(out.size()) >= maxNumPeers) break;
    out.push_back(id);
  }
  return out;
}

// Claims the channels one by one and stops at the first that is taken: for channels 1, 2 and 3
// with 2 taken, 1 is registered and 3 is not tried. It may run before Start, since the readers it
// starts use ctx_.
void Messenger::RegisterMessageHandler(std::shared_ptr<p2p::MessageHandler> msgHandler) {
  for (ChannelIDEnum channel : msgHandler->GetChannelIDs()) {
    {
      // The lock covers only the map. It is released before the host and pubsub are called, and
      // the handler is in place before the first stream can arrive.
      std::lock_guard<std::mutex> lock(handlersMu_);
      if (msgHandlerMap_.count(channel)) {
        Log().Errorf("Message handler is already added for channelID: {}", channel);
        return;
      }
      msgHandlerMap_[channel] = msgHandler;
    }
    host_->SetStreamHandler(ProtocolOf(channel),
                            [this, channel](std::shared_ptr<libp2p::host::YamuxStream> s,
                                            const libp2p::PeerId& remote) {
                              // Counted, so that the messenger outlives every call.
                              handlerCalls_.Add(1);
                              HandleStream(channel, std::move(s), remote);
                              handlerCalls_.Done();
                            });
    Log().Debugf("Registered stream handler for channel {}", channel);
    // Without pubsub the channel still receives over direct streams.
    if (!opts_.pubsub) continue;
    auto sub = opts_.pubsub->Subscribe(ProtocolOf(channel));
    if (!sub) {
      Log().Errorf("Failed to subscribe to channel {}, {}", channel, sub.error().message());
      continue;
    }
    // The task holds its own reference to the subscription and ReadTopic cancels it at the end; if
    // no task starts, that falls to this method.
    if (auto st = tasks_.Go([this, channel, s = *sub] { ReadTopic(channel, s); }); !st) {
      Log().Errorf("Failed to read channel {}, {}", channel, st.error().message());
      (*sub)->Cancel();
    }
  }
}

void Messenger::ReadTopic(ChannelIDEnum channel, std::shared_ptr<Subscription> sub) {
  for (;;) {
    auto m = sub->Next(ctx_);
    // Checked before the result of Next: a wait ended by cancellation would otherwise look like a
    // failed read and be retried without end.
    if (ctx_.Done()) {
      Log().Errorf("Context error {}", ctx_.Err().message());
      break;
    }
    if (!m) {
      Log().Errorf("Failed to get next message: {}", m.error().message());
      continue;
    }
    // Skips messages that this node published itself.
    if (m->from == host_->id()) continue;
    if (!Deliver(channel, m->from, m->data)) break;
  }
  sub->Cancel();
}

// The return value tells ReadTopic whether to go on. Only a message that does not parse gives
// false; a missing handler, or a handler that fails on a parsed message, gives true.
bool Messenger::Deliver(ChannelIDEnum channel, const libp2p::PeerId& from,
                        std::span<const uint8_t> bytes) {
  auto handler = HandlerOf(channel);
  if (!handler) return true;  // no handler: dropped
  auto msg = handler->ParseMessage(from.ToString(), channel, bytes);
  if (!msg) {
    Log().Errorf("Failed to parse message, {}", msg.error().message());
    return false;
  }
  CountBytes(channel, bytes.size());
  if (auto st = handler->HandleMessage(*msg); !st) {
    Log().Errorf("Failed to handle message on channel {}, {}", channel, st.error().message());
  }
  return true;
}

void Messenger::CountBytes(ChannelIDEnum channel, size_t n) {
  // Tested before the lock, so that receiving threads do not contend for it while statistics are
  // off. Start sets the flag, so bytes received before that are not counted.
  if (!statsEnabled_) return;
  std::lock_guard<std::mutex> lock(statsLock_);
  statsCounter_[channel] += n;
}

std::shared_ptr<peer::Peer> Messenger::NewPeer(libp2p::AddrInfo info, bool outbound) {
  auto p = std::make_shared<peer::Peer>(std::move(info), outbound);
  // The handlers go in before the table shares the peer: a send from another thread
  // reads them without a lock.
  AttachHandlersToPeer(p);
  // Started before it enters the table, because another thread can find the peer and send through
  // it as soon as it is there.
  p->Start(ctx_);
  peerTable_.AddPeer(p);
  return p;
}

// Adds the channel's size limit and an error callback to a raw stream and starts it. The callback
// stops only this channel's stream on the peer. It holds the peer weakly, since a strong reference
// could keep peer and stream alive through each other; once the peer is gone, the callback does
// nothing.
std::shared_ptr<transport::BufferedStream> Messenger::WrapStream(
    std::shared_ptr<common::ReadWriteCloser> raw, ChannelIDEnum channel,
    const std::weak_ptr<peer::Peer>& owner, const libp2p::PeerId& remote) {
  auto stream = transport::NewBufferedStream(
      std::move(raw),
      [owner, channel](const Error&) {
        if (auto p = owner.lock()) p->StopStream(channel);
      },
      common::MessageSizeLimit(channel), remote.ToString());
  stream->Start(ctx_);
  return stream;
}

// Gives the peer its callbacks into the messenger. They look the handler up by channel on each
// call, so a handler registered after the peer was created is used too. They capture this, so
// peers must be stopped before the messenger goes, as the destructor does for those in the table.
void Messenger::AttachHandlersToPeer(const std::shared_ptr<peer::Peer>& p) {
  std::weak_ptr<peer::Peer> weak = p;
  const libp2p::PeerId remote = p->ID();
  p->SetMessageParser(
      [this, remote](ChannelIDEnum channel,
                     std::span<const uint8_t> bytes) -> Expected<p2p::types::Message> {
        auto handler = HandlerOf(channel);
        if (!handler) {
          return Fail(fmt::format("Failed to setup message parser for channelID {}", channel));
        }
        // Counted before parsing, so bytes that then fail to parse are included; the other receive
        // paths count after a successful parse.
        CountBytes(channel, bytes.size());
        return handler->ParseMessage(remote.ToString(), channel, bytes);
      });
  p->SetMessageEncoder(
      [this](ChannelIDEnum channel, const std::any& content) -> Expected<corvex::common::Bytes> {
        auto handler = HandlerOf(channel);
        if (!handler) return Fail(fmt::format("no message handler for channel {}", channel));
        return handler->EncodeMessage(content);
      });
  p->SetReceiveHandler([this, remote](const p2p::types::Message& m) -> Status {
    auto handler = HandlerOf(m.ChannelID);
    if (!handler) {
      Log().Errorf("Failed to setup message handler for peer {} on channelID {}", remote.ToString(),
                   m.ChannelID);
      // The message is dropped but reported as handled, so the peer gets no error to act on.
      return {};
    }
    return handler->HandleMessage(m);
  });
  // Shared by both stream creators below. It has three outcomes: an error, a stream, or a null
  // stream without an error, which callers must test for separately.
  auto open = [this, remote](
                  ChannelIDEnum channel) -> Expected<std::shared_ptr<libp2p::host::YamuxStream>> {
    // Opened under ctx_, so cancelling the messenger also reaches an open that is still under way.
    auto s = host_->NewStream(remote, {ProtocolOf(channel)}, ctx_);
    if (!s) {
      auto info = host_->peer_store().Get(remote);
      Log().Debugf("Stream open failed: {}. peer: {}, addrs: {}", s.error().message(),
                   remote.ToString(),
                   AddrsText(info ? info->addrs : std::vector<libp2p::Multiaddr>{}));
      return Fail(s.error());
    }
    if (!*s) Log().Errorf("Can't open stream. peer: {}", remote.ToString());
    return *s;
  };
  p->SetStreamCreator(
      [this, open, weak,
       remote](ChannelIDEnum channel) -> Expected<std::shared_ptr<transport::BufferedStream>> {
        auto s = open(channel);
        if (!s) return Fail(s.error());
        // A null stream is passed on as null, since there is nothing to wrap or read.
        if (!*s) return std::shared_ptr<transport::BufferedStream>();
        auto stream = WrapStream(*s, channel, weak, remote);
        // Replies come back on the stream this side opened, so it needs a reader of its own. The
        // task's shared pointer keeps the stream alive until ReadMessages returns.
        if (auto st = tasks_.Go(
                [this, stream, channel, remote] { ReadMessages(stream, channel, remote); });
            !st) {
          // No thread to read it: the stream is dropped.
          stream->Stop();
          return Fail(st.error());
        }
        return stream;
      });
  // Hands out the stream itself, without a buffer, size limit or reader thread; those are left to
  // whoever asks for it.
  p->SetRawStreamCreator(
      [open](ChannelIDEnum channel) -> Expected<std::shared_ptr<common::ReadWriteCloser>> {
        auto s = open(channel);
        if (!s) return Fail(s.error());
        return std::shared_ptr<common::ReadWriteCloser>(*s);
      });
}

// Runs for the whole life of an incoming stream. The two refusals come before the peer lookup, so
// a refused remote never gets a table entry here.
void Messenger::HandleStream(ChannelIDEnum channel,
                             std::shared_ptr<libp2p::host::YamuxStream> stream,
                             const libp2p::PeerId& remote) {
  if (opts_.seedPeerOnly && !IsSeed(remote)) {
    host_->Disconnect(remote);
    return;
  }
  // Of two nodes, only the one with the greater id text opens streams. This side has the greater
  // id, so the remote should not have opened one, and returning ends it.
  if (IsOutboundTo(remote)) {
    Log().Warn("Received stream from an outbound peer");
    return;
  }
  auto p = peerTable_.GetPeer(remote);
  // The stream can arrive before ProcessLoop has handled the connection notice. The peer is then
  // created here, and OnNewPeer finds it and returns.
  if (!p) {
    libp2p::AddrInfo info{remote, host_->ConnRemoteAddrs(remote)};
    p = NewPeer(info, false);
    Log().Infof("Peer connected (via stream), id: {}, addrs: {}", remote.ToString(),
                AddrsText(info.addrs));
  }
  // With reuse, one stream carries many messages and stays with the peer. Without it, a stream
  // carries a single message that ends where the stream ends.
  if (ConfigBool("p2p.reuseStream", true)) {
    auto buffered = WrapStream(stream, channel, p, remote);
    p->AcceptStream(channel, buffered);
    // The host closes the stream when this handler returns, so its reader runs here.
    ReadMessages(buffered, channel, remote);
    return;
  }
  // A stream that never ends must not hold the messenger up when it stops.
  auto reset = ctx_.OnCancel([stream] { stream->Reset(); });
  auto bytes = ReadAll(*stream, common::MessageSizeLimit(channel));
  // Once the read is over, a later cancellation must not reset the stream, and the callback must
  // not keep it alive.
  ctx_.RemoveOnCancel(reset);
  if (!bytes) {
    Log().Warnf("Failed to read stream, {}. channel: {}, peer: {}", bytes.error().message(),
                channel, remote.ToString());
    return;
  }
  auto handler = HandlerOf(channel);
  if (!handler) return;
  auto msg = handler->ParseMessage(remote.ToString(), channel, *bytes);
  if (!msg) {
    Log().Errorf("Failed to parse message, {}. len(): {}, channel: {}, peer: {}",
                 msg.error().message(), bytes->size(), channel, remote.ToString());
    return;
  }
  CountBytes(channel, bytes->size());
  (void)handler->HandleMessage(*msg);
}

// Reads message after message until the context ends, a read fails or a message does not parse. An
// oversized message or one without a handler is skipped, and a handler's failure is only logged.
// Each buffer taken from the pool must go back on every path, or the pool shrinks for all streams
// that share it.
void Messenger::ReadMessages(std::shared_ptr<transport::BufferedStream> stream,
                             ChannelIDEnum channel, const libp2p::PeerId& remote) {
  auto& pool = IsBlockChannel(channel) ? msgBlockBufferPool_ : msgNormalBufferPool_;
  const int64_t limit = common::MessageSizeLimit(channel);
  while (!ctx_.Done()) {
    auto r = stream->Read(pool);
    if (!r.err.ok() || !r.buffer) {
      Log().Warnf("Failed to read stream: {}", r.err.ok() ? "no buffer" : r.err.message());
      // A failed read can still hand over a buffer, which has to be returned as well.
      if (r.buffer) pool.TrySend(std::move(*r.buffer));
      break;
    }
    if (static_cast<int64_t>(r.count) > limit) {
      Log().Errorf("Message ignored since it exceeds the peer message size limit, size: {}",
                   r.count);
      pool.TrySend(std::move(*r.buffer));
      continue;
    }
    auto handler = HandlerOf(channel);
    if (!handler) {  // no handler: dropped
      pool.TrySend(std::move(*r.buffer));
      continue;
    }
    auto msg = handler->ParseMessage(remote.ToString(), channel,
                                     std::span<const uint8_t>(r.buffer->data(), r.count));
    // Returned before the handler runs, so a slow handler does not hold a buffer. Another stream
    // may overwrite it at once, so the parsed message must not point into it.
    pool.TrySend(std::move(*r.buffer));
    if (!msg) {
      Log().Errorf("Failed to parse message, {}. msgSize: {}, len(): {}, channel: {}, peer: {}",
                   msg.error().message(), r.count, r.count, channel, remote.ToString());
      break;
    }
    CountBytes(channel, r.count);
    if (auto st = handler->HandleMessage(*msg); !st) {
      Log().Errorf("Failed to handle message on channel {}, {}", channel, st.error().message());
    }
  }
  // Reached however the loop ends, so a stream without a reader does not stay open.
  stream->Stop();
}

void Messenger::NotifyNewPeer(const libp2p::PeerId& id) {
  // Does not wait for room, because the host's connection callback calls this and must not block.
  if (!events_.TrySend(Event{EventKind::kNew, id})) {
    Log().Warnf("Dropped a new-connection notice for {}", id.ToString());
  }
}

// Like NotifyPeerError, waits for room in the queue until ctx_ ends. Neither may be called on
// ProcessLoop's thread, which empties the queue and would wait for itself when it is full.
void Messenger::NotifyPeerDead(const libp2p::PeerId& id) {
  events_.Send(ctx_, Event{EventKind::kDead, id});
}

void Messenger::NotifyPeerError(const libp2p::PeerId& id) {
  events_.Send(ctx_, Event{EventKind::kError, id});
}

void Messenger::OnNewPeer(const libp2p::PeerId& id) {
  // A second connection to the same peer, or a peer that HandleStream has already added, needs no
  // new entry.
  if (peerTable_.PeerExists(id)) return;
  const int64_t maxNumPeers = ConfigInt("p2p.maxNumPeers", 64);
  if ((opts_.seedPeerOnly && !IsSeed(id)) ||
      static_cast<int64_t>(peerTable_.GetTotalNumPeers(false)) >= maxNumPeers) {
    host_->Disconnect(id);
    return;
  }
  libp2p::AddrInfo info{id, {}};
  if (auto known = host_->peer_store().Get(id)) info.addrs = known->addrs;
  // An inbound connection may not have been identified yet: its remote address stands in.
  if (info.addrs.empty()) info.addrs = host_->ConnRemoteAddrs(id);
  // Without any address no peer is created, but the connection is left open.
  if (info.addrs.empty()) return;
  auto p = NewPeer(info, IsOutboundTo(id));
  (void)p->OpenStreams();
  Log().Infof("Peer connected, id: {}, addrs: {}", id.ToString(), AddrsText(info.addrs));
}

// Handles notices one at a time until ctx ends or the queue is closed, then stops and removes the
// remaining peers.
void Messenger::ProcessLoop(sync::Context ctx) {
  for (;;) {
    auto e = events_.Recv(ctx);
    if (!e) break;
    switch (e->kind) {
      case EventKind::kNew:
        OnNewPeer(e->id);
        break;
      case EventKind::kDead: {
        auto p = peerTable_.GetPeer(e->id);
        if (!p) break;
        // A notice comes for each closed connection, so a peer with two connections that loses one
        // is still connected and must stay.
        if (host_->Connected(e->id)) {
          Log().Warnf(
              "peer declared dead but still connected, should be a duplicated connection: {}",
              e->id.ToString());
          break;
        }
        p->Stop();
        peerTable_.DeletePeer(e->id);
        Log().Infof("Peer disconnected, id: {}, addrs: {}", e->id.ToString(),
                    AddrsText(p->Addrs()));
        break;
      }
      case EventKind::kError: {
        auto p = peerTable_.GetPeer(e->id);
        if (!p) break;
        p->Stop();
        // Removed from the table before the disconnect, so the closed-connection notice that
        // follows finds no peer and does nothing. Unlike a dead peer, a failed one goes even while
        // it is connected.
        peerTable_.DeletePeer(e->id);
        host_->Disconnect(e->id);
        break;
      }
    }
  }
  log::Standard().Debug("messenger processloop shutting down");
  for (const auto& p : peerTable_.GetAllPeers(false)) {
    p->Stop();
    peerTable_.DeletePeer(p->ID());
  }
  // Topic and stream readers run on ctx_, not on this loop's context, so they are ended
  // separately.
  cancel_();
}

// Tries the addresses in order and stops at the first that connects. Otherwise it returns the last
// connection error, or "no address" if the list is empty or nothing in it parses.
Status Messenger::Dial(const libp2p::AddrInfo& info, const sync::Context& ctx) {
  // Stored before dialling, so that OnNewPeer can find the addresses when the connection is
  // reported.
  host_->peer_store().AddAddrs(info.id, info.addrs, libp2p::host::kTempAddrTTL);
  Error last("no address");
  for (const auto& a : info.addrs) {
    // The added id names the peer that is expected to answer at this address.
    auto full = libp2p::Multiaddr::Parse(a.ToString() + "/p2p/" + info.id.ToString());
    if (!full) continue;
    auto r = host_->Connect(*full, ctx);
    if (r) return {};
    last = r.error();
  }
  return Fail(last);
}

// Only logs a failure. On success the host's connected handler queues the notice from which
// ProcessLoop creates the peer.
void Messenger::Connect(const libp2p::AddrInfo& info, const sync::Context& ctx) {
  if (auto st = Dial(info, ctx); !st) {
    Log().Warnf("Failed to connect to peer {}: {}. connectedness: {}", InfoText(info),
                st.error().message(), host_->Connected(info.id) ? "Connected" : "NotConnected");
  }
}

Status Messenger::Start(const sync::Context& startCtx) {
  sync::Context ctx = startCtx;
  // Only the first call does anything; later ones return success and ignore their context.
  if (started_.exchange(true)) return {};
  // The messenger's context was made with it, so that readers started by the handler
  // registrations already hold it; from now on it also ends with ctx.
  parentCallback_ = ctx.OnCancel([this] { cancel_(); });
  parentCtx_ = ctx;
  // The threads below run on ctx, and also end when the messenger is destroyed.
  auto [run, cancelRun] = sync::WithCancel(ctx);
  cancelRun_ = cancelRun;
  ctx = run;
  // Installed before the first dial, so that the connections made below are reported.
  connectedHandler_ =
      host_->AddConnectedHandler([this](const libp2p::PeerId& id) { NotifyNewPeer(id); });
  // Every closed connection is offered as dead; the process loop keeps a peer that still
  // has another connection. The host's thread must not block, so a full queue drops it.
  disconnectedHandler_ = host_->AddDisconnectedHandler([this](const libp2p::PeerId& id) {
    if (!events_.TrySend(Event{EventKind::kDead, id})) {
      Log().Warnf("Dropped a closed-connection notice for {}", id.ToString());
    }
  });
  std::vector<libp2p::AddrInfo> records;
  for (const auto& [id, info] : seedPeers_) records.push_back(info);
  if (!opts_.seedPeerOnly) {
    auto previous = peerTable_.RetrievePreviousPeers();
    // If the earlier peers cannot be read, the start goes on with the seeds alone.
    if (previous.err.ok()) {
      for (auto& r : previous.records) {
        // A seed may also be among the earlier peers; the seed's record is kept, so each id is
        // dialled once.
        bool known = std::any_of(records.begin(), records.end(),
                                 [&](const auto& x) { return x.id == r.id; });
        if (!known) records.push_back(std::move(r));
      }
    }
  }
  std::string text = "[";
  for (size_t i = 0; i < records.size(); ++i) text += (i ? " " : "") + InfoText(records[i]);
  Log().Infof("Connecting to: {}", text + "]");
  std::vector<std::string> order;
  // Sample works on strings, so record positions are shuffled as text: "0", "1", "2" may come back
  // as "2", "0", "1", and stoul turns each into an index again.
  for (size_t i = 0; i < records.size(); ++i) order.push_back(std::to_string(i));
  for (const auto& k : log::Sample(order, static_cast<int>(order.size()))) {
    // Spreads the dials out, on the caller's own thread: with 20 records, Start can spend up to
    // about 20 seconds here.
    sync::SleepFor(ctx, milliseconds(log::ReseedAndDraw(kConnectInterval)));
    auto info = records[std::stoul(k)];
    // A dial no thread can be had for waits for the connectivity rounds to try it again.
    (void)dials_.Go([this, info, ctx] { Connect(info, ctx); });
  }
  // The messenger's own threads: without them it does not start.
  if (opts_.dht) {
    auto started = tasks_.Go([this, ctx] {
      // The first query runs at once. WaitFor returns true when the context has ended, which ends
      // the loop.
      do {
        auto [query, done] = sync::WithTimeout(ctx, kBootstrapTimeout);
        auto st = opts_.dht->Bootstrap(query);
        done();
        if (!st) Log().Errorf("Failed to bootstrap DHT: {}", st.error().message());
      } while (!ctx.WaitFor(kBootstrapInterval));
    });
    if (!started) return started;
  }
  if (auto st = tasks_.Go([this, ctx] { ProcessLoop(ctx); }); !st) return st;
  if (auto st = tasks_.Go([this, ctx] { MaintainConnectivity(ctx); }); !st) return st;
  statsEnabled_ = ConfigBool("prof.enabled", false);
  if (statsEnabled_) {
    auto started = tasks_.Go([this, ctx] {
      // The counters are never reset, so each line shows totals since Start. One MB is 1048576
      // bytes here: 1572864 bytes print as 1.500.
      while (!ctx.WaitFor(kStatsInterval)) {
        std::lock_guard<std::mutex> lock(statsLock_);
        std::string line = "Received bytes:";
        for (const auto& [channel, n] : statsCounter_) {
          line += fmt::format(" channel {}: {:.3f} MB\t", channel, n / (1024.0 * 1024.0));
        }
        Log().Debug(line);
      }
    });
    if (!started) return started;
  }
  return {};
}

// Runs both checks on one thread, sleeping until the nearer deadline, so a long seed round delays
// the other check.
void Messenger::MaintainConnectivity(sync::Context ctx) {
  const auto seedEvery =
      opts_.seedPeerOnly ? kHighConnectivityCheckInterval : kLowConnectivityCheckInterval;
  auto nextSeed = sync::Clock::now() + seedEvery;
  auto nextSufficiency = sync::Clock::now() + kSufficiencyCheckInterval;
  for (;;) {
    if (ctx.WaitUntil(std::min(nextSeed, nextSufficiency))) return;
    auto now = sync::Clock::now();
    if (now >= nextSeed) {
      MaintainSeedsConnectivity();
      // Counted from when the round began, not from its end: a round that starts at 10 seconds and
      // takes 4 is followed by one at 20, not 24.
      nextSeed = now + seedEvery;
    }
    if (now >= nextSufficiency) {
      MaintainSufficientConnections();
      nextSufficiency = now + kSufficiencyCheckInterval;
    }
  }
}

// Dials seeds that are missing from the table, in random order. When other peers are allowed, a
// single connected seed is enough, and otherwise one seed is tried per round.
void Messenger::MaintainSeedsConnectivity() {
  if (!opts_.seedPeerOnly) {
    for (const auto& id : peerTable_.GetAllPeerIDs()) {
      if (IsSeed(id)) return;
    }
  }
  std::vector<std::string> order;
  std::map<std::string, libp2p::AddrInfo> byText;
  for (const auto& [id, info] : seedPeers_) {
    order.push_back(id.ToString());
    byText[id.ToString()] = info;
  }
  for (const auto& k : log::Sample(order, static_cast<int>(order.size()))) {
    // Waits on ctx_, so cancellation cuts the round short instead of sitting out the pauses.
    if (ctx_.WaitFor(milliseconds(log::ReseedAndDraw(kConnectInterval)))) return;
    // Refers into the local map; the dial below captures a copy, because the map is gone once this
    // method returns.
    const auto& info = byText[k];
    if (!peerTable_.PeerExists(info.id)) {
      // A dial no thread can be had for waits for the next round.
      (void)dials_.Go([this, info] {
        if (auto st = Dial(info, ctx_); !st) {
          Log().Warnf("Failed to re-connect to seed peer {}, {}", InfoText(info),
                      st.error().message());
          return;
        }
        Log().Infof("Successfully re-connected to seed peer: {}", InfoText(info));
      });
    }
    if (!opts_.seedPeerOnly) break;  // only the first of the order
  }
}

// Dials at most one random candidate per round, so with 30 peers and a minimum of 32 this path
// needs at least two rounds to fill the gap.
void Messenger::MaintainSufficientConnections() {
  if (static_cast<int64_t>(peerTable_.GetTotalNumPeers(false)) >=
      ConfigInt("p2p.minNumPeers", 32)) {
    return;
  }
  std::vector<libp2p::AddrInfo> candidates;
  for (const auto& [id, info] : seedPeers_) {
    if (!peerTable_.PeerExists(id)) candidates.push_back(info);
  }
  if (!opts_.seedPeerOnly) {
    auto previous = peerTable_.RetrievePreviousPeers();
    if (previous.err.ok()) {
      for (auto& r : previous.records) {
        bool known = std::any_of(candidates.begin(), candidates.end(),
                                 [&](const auto& x) { return x.id == r.id; });
        if (!known && !peerTable_.PeerExists(r.id)) candidates.push_back(std::move(r));
      }
    }
  }
  // The draw below needs at least one candidate to give a valid index.
  if (candidates.empty()) return;
  auto info = candidates[log::ReseedAndDraw(candidates.size())];
  // A dial no thread can be had for waits for the next round.
  (void)dials_.Go([this, info] {
    if (auto st = Dial(info, ctx_); !st) {
      Log().Warnf("Failed to re-connect to peer {}, {}", InfoText(info), st.error().message());
      return;
    }
    Log().Infof("Successfully re-connected to peer: {}", InfoText(info));
  });
}

// Disconnects the peers in the host's peer store, including those not in the table, and cancels
// ctx_, which ends readers and redials. The threads of Start end with the caller's context or in
// the destructor.
void Messenger::Stop() {
  for (const auto& id : host_->peer_store().Peers()) host_->Disconnect(id);
  cancel_();
  Log().Infof("Messenger shut down {}", ID());
}

// Waits for dials only; tasks and stream handler calls are joined in the destructor.
void Messenger::Wait() { dials_.Wait(); }

}  // namespace corvex::p2pl::messenger
