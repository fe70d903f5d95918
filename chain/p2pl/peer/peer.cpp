/*
 * Keeps one stream per channel for a remote node and writes encoded messages to it. The map is
 * filled by a delayed task that calls the stream creator channel by channel, or by streams handed
 * in as they arrive, depending on direction. Sending looks the stream up here, or bypasses the map
 * and opens a raw stream for the one message. Stopping cancels the delay first and then stops what
 * the map holds.
 */
#include "chain/p2pl/peer/peer.h"

#include <string>

#include "chain/p2p/connection/connection.h"
#include "chain/p2pl/common/logger.h"
#include "platform/config/reader.h"

namespace corvex::p2pl::peer {

namespace {

std::string AddrsText(const std::vector<libp2p::Multiaddr>& addrs) {
  std::string out = "[";
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i) out += " ";
    out += addrs[i].ToString();
  }
  return out + "]";
}

// Read again on each Send, so a changed setting applies from the next message.
bool ReuseStream() {
  auto& cfg = config::Global();
  if (!cfg.IsSet("p2p.reuseStream")) return true;
  return cfg.GetBool("p2p.reuseStream");
}

}  // namespace

Expected<corvex::common::Bytes> defaultMessageEncoder(ChannelIDEnum channelID,
                                                      const std::any& content) {
  // The same RLP rules as the TCP connection's first encoder.
  return p2p::connection::defaultMessageEncoder(channelID, content);
}

Peer::Peer(libp2p::AddrInfo addrInfo, bool isOutbound)
    : addrInfo_(std::move(addrInfo)), isOutbound_(isOutbound) {
  // Derived from a fresh context rather than the one given to Start, so the delay works before
  // Start and ends early only through Stop or destruction.
  std::tie(timerCtx_, stopTimer_) = sync::WithCancel(sync::Context());
}

Peer::~Peer() {
  // Cancelling before the join spares the destructor the rest of the 3 second delay; the join must
  // come before the members go, since the task uses this object.
  stopTimer_();
  tasks_.Wait();
  if (cancel_) cancel_();
}

bool Peer::Start(const sync::Context& ctx) {
  std::tie(ctx_, cancel_) = sync::WithCancel(ctx);
  return true;
}

void Peer::Wait() { tasks_.Wait(); }

void Peer::Stop() {
  // Must precede the lock: OpenAll holds the mutex for its whole loop and checks this context
  // before each channel, so it leaves early. Streams it had already recorded are stopped below.
  stopTimer_();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [channel, stream] : streamMap_) {
    if (stream) stream->Stop();
  }
}

Status Peer::OpenStreams() {
  if (!isOutbound_) return {};
  return tasks_.Go([this] {
    if (timerCtx_.WaitFor(kOpenStreamsDelay)) return;  // stopped before it fired
    OpenAll();
  });
}

void Peer::OpenAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (ChannelIDEnum channel : Channels) {
    // Stop may have come while this thread waited for the lock.
    if (timerCtx_.Done()) return;
    if (!onStream_) return;
    auto created = onStream_(channel);
    if (!created) {
      common::Logger().Debugf("Failed to create stream with peer {} {} for channel {}, {}",
                              ID().ToString(), AddrsText(Addrs()), channel,
                              created.error().message());
      // A failed channel does not end the loop, and a stream already held for it stays in place.
      continue;
    }
    auto& held = streamMap_[channel];
    if (held) held->Stop();
    held = *created;
    // The lookup above has already made an entry, so a null stream without an error is erased
    // again.
    if (!held) streamMap_.erase(channel);
  }
}

void Peer::AcceptStream(ChannelIDEnum channel, std::shared_ptr<transport::BufferedStream> stream) {
  if (isOutbound_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto& held = streamMap_[channel];
  // Handing in the stream already held must not stop it.
  if (held && held != stream) held->Stop();
  held = std::move(stream);
}

void Peer::StopStream(ChannelIDEnum channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = streamMap_.find(channel);
  if (it != streamMap_.end() && it->second) it->second->Stop();
}

std::shared_ptr<transport::BufferedStream> Peer::Stream(ChannelIDEnum channel) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = streamMap_.find(channel);
  return it == streamMap_.end() ? nullptr : it->second;
}

bool Peer::Send(ChannelIDEnum channel, const std::any& content) {
  auto bytes = onEncode_ ? onEncode_(channel, content) : defaultMessageEncoder(channel, content);
  if (!bytes) {
    common::Logger().Errorf("Failed to encode message to bytes: {}, err: {}", content.type().name(),
                            bytes.error().message());
    return false;
  }
  std::span<const uint8_t> data(bytes->data(), bytes->size());
  size_t written = 0;
  if (ReuseStream()) {
    // Under the lock: a Send waits while OpenStreams is opening the streams.
    std::shared_ptr<transport::BufferedStream> stream;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = streamMap_.find(channel);
      if (it != streamMap_.end()) stream = it->second;
    }
    if (!stream) {
      common::Logger().Debugf("Can't find stream for channel {}", channel);
      return false;
    }
    // Written outside the lock; the shared pointer keeps the stream alive even if another replaces
    // it in the map meanwhile.
    auto w = stream->Write(data);
    if (!w) {
      common::Logger().Errorf("Error writing stream to peer {} for channel {}, {}", ID().ToString(),
                              channel, w.error().message());
      return false;
    }
    written = *w;
  } else {
    // Without a creator this is null and no error, so Send returns false without logging.
    auto raw = onRawStream_ ? onRawStream_(channel)
                            : Expected<std::shared_ptr<common::ReadWriteCloser>>(nullptr);
    if (!raw) {
      common::Logger().Errorf("Stream open failed: {}. peer: {}, addrs: {}, channel: {}",
                              raw.error().message(), ID().ToString(), AddrsText(Addrs()), channel);
      return false;
    }
    if (!*raw) return false;
    // The result is checked only after the close, so a failed write closes the stream too.
    auto st = (*raw)->Write(data);
    (*raw)->Close();
    if (!st) {
      common::Logger().Errorf("Error writing stream to peer {} for channel {}, {}", ID().ToString(),
                              channel, st.error().message());
      return false;
    }
    written = data.size();
  }
  // Only a reused stream can differ here, as the other branch sets the full size itself.
  if (written != data.size()) {
    common::Logger().Error("Didn't write expected bytes length");
    return false;
  }
  return true;
}

}  // namespace corvex::p2pl::peer
