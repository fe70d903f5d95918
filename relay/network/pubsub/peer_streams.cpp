// The per-peer transport of the engine: connection events, the outbound stream of each
// peer (opener, writer, end-of-stream watcher), the inbound readers and the peer table.
#include "platform/libp2p/host/multistream.h"
#include "relay/network/pubsub/log.h"
#include "relay/network/pubsub/pb/frame.h"
#include "relay/network/pubsub/pubsub.h"
#include "relay/network/pubsub/topic.h"

namespace corvex::relay::network::pubsub {

using namespace std::chrono_literals;

namespace {

// How long a closing writer waits for the peer to finish its side.
constexpr auto kCloseWait = 60s;

// Resets the stream when ctx ends, for as long as the object lives.
class ResetOnCancel {
 public:
  ResetOnCancel(const sync::Context& ctx, std::shared_ptr<Stream> s) : ctx_(ctx) {
    id_ = ctx_.OnCancel([s] { s->Reset(); });
  }
  ~ResetOnCancel() {
    if (id_) ctx_.RemoveOnCancel(id_);
  }
  ResetOnCancel(const ResetOnCancel&) = delete;
  ResetOnCancel& operator=(const ResetOnCancel&) = delete;

 private:
  sync::Context ctx_;
  sync::Context::CallbackId id_ = 0;
};

}  // namespace

// The writer closes its side first and then waits for the watcher to say how the peer's
// side ended: only the clean end lets it close the stream; data instead, or an error,
// resets it.
struct PubSub::StreamEnd {
  enum Outcome { kEnded, kData, kError };
  std::atomic<bool> closing{false};  // the writer has closed its side
  sync::Chan<Outcome> outcome{1};
};

// --- inbound ---

namespace {

// Reads the next frame and decodes it into *rpc when its decoded cost, returned in *cost, is
// within kMaxDecodedRPC; `admit` is asked with that cost before decoding and may refuse (false
// ends the reading quietly, as the clean end does).
template <class Admit>
Expected<bool> ReadBounded(pb::FrameReader& r, pb::RPC* rpc, size_t* cost, Admit&& admit) {
  auto frame = r.ReadFrame();
  if (!frame) return Fail(frame.error());
  if (!*frame) return false;
  *cost = pb::RPCDecodedCost(**frame, kMaxDecodedRPC);
  if (*cost > kMaxDecodedRPC) return Fail(pb::kErrDecodedTooLarge);
  if (!admit(*cost)) return false;
  if (auto st = rpc->Unmarshal(**frame); !st) return Fail(st.error());
  return true;
}

}  // namespace

void PubSub::handleNewStream(const std::shared_ptr<Stream>& s, const PeerId& peer) {
  ResetOnCancel on_stop(stop_ctx_, s);
  ResetOnCancel on_end(ctx_, s);
  pb::FrameReader r(s.get(), maxMessageSize_);
  while (true) {
    auto rpc = std::make_shared<RPC>();
    size_t cost = 0;
    bool admitted = false;
    auto got = ReadBounded(r, rpc.get(), &cost, [&](size_t c) {
      return admitted = decodeBudget_.Acquire(ctx_, peer, c);
    });
    if (!got) {
      if (admitted) decodeBudget_.Release(peer, cost);
      s->Reset();
      if (!ctx_.Done()) {
        Log()
            .Limited(PeerKey("read", peer))
            .Infof("error reading rpc from {}: {}", peer.ToString(), got.error().message());
      }
      return;
    }
    if (!*got) {
      if (admitted) {  // the engine stopped while the reader waited for its budget
        decodeBudget_.Release(peer, cost);
        s->Reset();
      } else {
        s->Close();
      }
      return;
    }
    rpc->from = peer;
    RPCPtr in = std::move(rpc);
    if (!loop_.Post(ctx_, LoopQueue::kIncoming, [this, in, peer, cost] {
          handleIncomingRPC(in);
          decodeBudget_.Release(peer, cost);
        })) {
      decodeBudget_.Release(peer, cost);
      s->Reset();
      return;
    }
  }
}

// --- connection events ---

void PubSub::Connected(const PeerId& p) {
  // Without a thread for the handover, the engine learns of the peer when it opens a stream.
  (void)tasks_.Go([this, p] { loop_.Handover(ctx_, [this, p] { handleNewPeers(p); }); });
}

// --- outbound ---

void PubSub::SpawnOpener(const PeerId& p, std::chrono::milliseconds delay) {
  auto q = std::make_shared<PeerQueue>(peerOutboundQueueSize_);
  q->TrySend(getHelloPacket());
  peers_[p] = q;
  if (!tasks_.Go([this, p, q, delay] { handleNewPeer(p, q, delay); })) {
    // No thread to open the stream (this runs on the loop): the engine forgets the peer
    // until it connects again.
    q->Close();
    ForgetPeer(p);
  }
}

void PubSub::handleNewPeer(const PeerId& p, std::shared_ptr<PeerQueue> q,
                           std::chrono::milliseconds delay) {
  if (delay.count() > 0 && !sync::SleepFor(ctx_, delay)) return;
  auto s = opener_(ctx_, p, protocols_);
  if (!s) {
    Log().Debugf("opening new stream to peer {}: {}", p.ToString(), s.error().message());
    if (s.error().Is(libp2p::host::kErrProtocolNotSupported)) {
      loop_.Handover(ctx_, [this, p] { handleNewPeerError(p); });
    } else {
      loop_.Handover(ctx_, [this, p] { handlePeerDead(p, true); });
    }
    return;
  }
  auto stream = *s;
  auto end = std::make_shared<StreamEnd>();
  // Without its two threads the stream is reset, and the peer goes as a dead one when the
  // one that did start sees the reset.
  if (!tasks_.Go([this, stream, p, q, end] { handleSendingMessages(stream, p, q, end); }) ||
      !tasks_.Go([this, stream, p, end] { handlePeerEOF(stream, p, end); })) {
    stream->Reset();
    q->Close();
    (void)loop_.Handover(ctx_, [this, p] { handlePeerDead(p, true); });
    return;
  }
  if (!loop_.Handover(ctx_, [this, stream, p] { handleNewPeerStream(stream, p); })) {
    // The engine stopped: its loop closed (or never stored) the queue, so the writer ends.
    q->Close();
  }
}

void PubSub::handleSendingMessages(const std::shared_ptr<Stream>& s, const PeerId& p,
                                   std::shared_ptr<PeerQueue> q, std::shared_ptr<StreamEnd> end) {
  ResetOnCancel on_stop(stop_ctx_, s);
  pb::FrameWriter w(s.get());
  while (true) {
    auto rpc = q->Recv(ctx_);
    if (!rpc) break;
    if (auto st = w.WriteMsg(**rpc); !st) {
      s->Reset();
      Log()
          .Limited(PeerKey("write", p))
          .Infof("writing message to {}: {}", p.ToString(), st.error().message());
      return;
    }
  }
  // Close our side and give the peer time to finish its own; the watcher reads the
  // stream and says how it ended.
  end->closing = true;
  if (!s->CloseWrite()) {
    s->Reset();
    return;
  }
  auto [wait_ctx, cancel] = sync::WithTimeout(stop_ctx_, kCloseWait);
  auto outcome = end->outcome.Recv(wait_ctx);
  cancel();
  if (outcome == StreamEnd::kEnded) {
    s->Close();
  } else {
    s->Reset();
  }
}

void PubSub::handlePeerEOF(const std::shared_ptr<Stream>& s, const PeerId& p,
                           std::shared_ptr<StreamEnd> end) {
  ResetOnCancel on_stop(stop_ctx_, s);
  pb::FrameReader r(s.get(), maxMessageSize_);
  StreamEnd::Outcome outcome;
  while (true) {
    pb::RPC rpc;
    size_t cost = 0;
    auto got = ReadBounded(r, &rpc, &cost, [](size_t) { return true; });
    if (!got) {
      outcome = StreamEnd::kError;
      break;
    }
    if (!*got) {
      outcome = StreamEnd::kEnded;
      break;
    }
    // While we write, a frame from the peer is discarded; once we have closed our side,
    // data where its end should be means the stream goes.
    if (end->closing) {
      outcome = StreamEnd::kData;
      break;
    }
    // The peer chooses how often: a frame can be a single byte.
    Log().Limited(PeerKey("unexpected", p)).Warn("unexpected message from ", p.ToString());
  }
  end->outcome.TrySend(outcome);
  loop_.Handover(ctx_, [this, p] { handlePeerDead(p, false); });
}

// --- the peer table (event loop) ---

void PubSub::handleNewPeers(const PeerId& p) {
  if (peers_.count(p)) {
    Log().Limited(PeerKey("known", p)).Warn("already have connection to peer: ", p.ToString());
    return;
  }
  if (blacklist_.Contains(p)) {
    Log().Warn("ignoring connection from blacklisted peer: ", p.ToString());
    return;
  }
  SpawnOpener(p, 0ms);
}

void PubSub::handleNewPeerStream(const std::shared_ptr<Stream>& s, const PeerId& p) {
  auto it = peers_.find(p);
  if (it == peers_.end()) {
    Log().Limited(PeerKey("unknown", p)).Warn("new stream for unknown peer: ", p.ToString());
    s->Reset();
    return;
  }
  if (blacklist_.Contains(p)) {
    Log().Warn("closing stream for blacklisted peer: ", p.ToString());
    it->second->Close();
    peers_.erase(it);
    s->Reset();
    return;
  }
  openRetry_.erase(p);
  rt_->AddPeer(p, s->protocol());
}

void PubSub::handleNewPeerError(const PeerId& p) {
  peers_.erase(p);
  openRetry_.erase(p);
}

void PubSub::handlePeerDead(const PeerId& p, bool open_failed) {
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
  it->second->Close();
  if (host_->Connected(p)) {
    Log()
        .Limited(PeerKey("respawn", p))
        .Warn("peer declared dead but still connected; respawning writer: ", p.ToString());
    // A stream that could not be opened is tried again after a growing pause, so that a
    // peer which keeps refusing costs a few attempts a minute rather than a busy loop.
    std::chrono::milliseconds delay = 0ms;
    if (open_failed) {
      delay = openRetry_.try_emplace(p, kFirstOpenRetry, kMaxOpenRetry).first->second.Next();
    }
    SpawnOpener(p, delay);
    return;
  }
  ForgetPeer(p);
}

void PubSub::ForgetPeer(const PeerId& p) {
  peers_.erase(p);
  openRetry_.erase(p);
  std::vector<std::string> left;
  for (const auto& [topic, set] : topics_) {
    if (set.count(p)) left.push_back(topic);
  }
  for (const auto& topic : left) PeerUnsubscribes(p, topic);
  rt_->RemovePeer(p);
}

void PubSub::handleBlacklistPeer(const PeerId& p) {
  Log().Infof("Blacklisting peer {}", p.ToString());
  blacklist_.Add(p);
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
  it->second->Close();
  ForgetPeer(p);
}

RPCPtr PubSub::getHelloPacket() const {
  auto rpc = std::make_shared<RPC>();
  std::set<std::string> seen;
  auto add = [&](const std::string& t) {
    if (!seen.insert(t).second) return;
    pb::RPC::SubOpts opt;
    opt.subscribe = true;
    opt.topicid = t;
    rpc->subscriptions.push_back(std::move(opt));
  };
  for (const auto& [t, subs] : mySubs_) add(t);
  for (const auto& [t, n] : myRelays_) add(t);
  return rpc;
}

}  // namespace corvex::relay::network::pubsub
