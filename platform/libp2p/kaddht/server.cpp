// The answering side of the DHT: the stream handler of a server and its answers.
#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "platform/libp2p/host/reset_on_cancel.h"
#include "platform/libp2p/kaddht/dht.h"
#include "platform/libp2p/multihash.h"
#include "platform/net/errors.h"

namespace corvex::libp2p::kaddht {

namespace {

// The other stacks refuse longer provider keys, and no multihash we use comes near.
constexpr size_t kMaxProviderKey = 80;
// A record key is a namespace path; longer ones are no honest key.
constexpr size_t kMaxRecordKey = 512;

// The shared error kind marks requests the peer got wrong. An error returned by Answer makes
// HandleStream log it and reset the stream, so a refused request gets no reply message.
Error Refuse(std::string what) { return Error::OfKind(kErrBadMessage, "dht: " + what); }

std::string Rfc3339Now() {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // gmtime_r fills a caller-owned tm, whereas gmtime shares one static buffer between threads. The
  // text is UTC in whole seconds, such as 2024-01-02T03:04:05Z: 20 characters, well within buf.
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// Switches between answering and client mode. mode_mu_ spans the flag change and the handler
// change, so two concurrent calls cannot leave the flag saying one thing and the host's handler
// another.
void Dht::SetServer(bool on) {
  std::lock_guard mode(mode_mu_);
  // The flag changes before the handler is installed, because Enter turns streams away while
  // server_ is false. Asking for the mode already set does nothing.
  if (server_.exchange(on) == on) return;
  if (on) {
    // The host may still call a handler it took just before Stop removed it: the gate tells
    // such a late call that the Dht is gone, and counts every call that gets in, so that Stop
    // can wait for them.
    host_.SetStreamHandler(
        opts_.protocol, [gate = gate_](std::shared_ptr<host::YamuxStream> s, const PeerId& from) {
          // gate->mu stays held until Enter has counted the call. Once counted, the raw dht
          // pointer may be used without the lock. The lock order here is gate->mu, then mu_.
          std::unique_lock lock(gate->mu);
          Dht* dht = gate->dht;
          if (!dht || !dht->Enter(from)) {
            s->Reset();
            return;
          }
          lock.unlock();
          dht->HandleStream(std::move(s), from);
        });
  } else {
    // Streams already in HandleStream go on being answered, since its loop looks at stop_ctx_ and
    // not at server_.
    host_.RemoveStreamHandler(opts_.protocol);
  }
  Log(on ? "dht: serving" : "dht: client mode");
}

// Admits one inbound stream and counts it, per peer and in total. Each true must be matched by one
// run of HandleStream, whose end takes both counts back. With max_streams_per_peer at 2, a peer's
// third concurrent stream is turned away.
bool Dht::Enter(const PeerId& from) {
  std::lock_guard lock(mu_);
  if (stopped_ || !server_) return false;
  auto it = inbound_.find(from);
  if (it != inbound_.end() && it->second >= opts_.max_streams_per_peer) return false;
  inbound_[from]++;
  handlers_++;
  return true;
}

int Dht::inbound_streams(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = inbound_.find(peer);
  return it == inbound_.end() ? 0 : it->second;
}

// Serves requests on one stream, one after another, until the peer closes it, a read or write
// fails, a request is refused or the Dht stops. Every way out of the loop is a break, so the
// counts taken by Enter are given back below.
void Dht::HandleStream(std::shared_ptr<host::YamuxStream> s, const PeerId& from) {
  while (true) {
    // Each request gets a fresh idle timeout. The context derives from stop_ctx_, so stopping also
    // ends a read that is waiting for the peer.
    auto [ictx, cancel] = sync::WithTimeout(stop_ctx_, opts_.idle_timeout);
    auto watch = host::ResetOnCancel(ictx, s);
    auto bytes = s->ReadLengthPrefixed(kMaxRequestSize);
    // The watch must be released before cancel() runs, or the cancellation would reset a stream
    // that is still in use. Done() is also read before cancel(), which would make every read look
    // timed out.
    watch.Release();
    bool idle = ictx.Done();
    cancel();
    if (!bytes) {
      // An end of stream is the peer's normal way to finish, so it is neither logged nor reset.
      if (!bytes.error().Is(net::kErrEof) && !stop_ctx_.Done()) {
        Log(fmt::format("dht: stream from {} ended: {}", from.ToString(),
                        idle ? "idle for too long" : bytes.error().message()));
        s->Reset();
      }
      break;
    }
    auto req = Message::Parse(*bytes);
    Expected<std::optional<Message>> answer =
        req ? Answer(from, *req) : Expected<std::optional<Message>>(Fail(req.error()));
    if (!answer) {
      Log(fmt::format("dht: request from {} refused: {}", from.ToString(),
                      answer.error().message()));
      s->Reset();
      break;
    }
    // An empty optional means the request is accepted but has no reply, as for ADD_PROVIDER; the
    // loop then waits for the next request.
    if (*answer) {
      if (!s->WriteLengthPrefixed((*answer)->Marshal())) break;
    }
  }
  std::lock_guard lock(mu_);
  // Dropping the entry at zero keeps inbound_ down to peers with open streams. The notification is
  // sent with mu_ held, so a waiter cannot see the new count and move on before the call is done.
  if (--inbound_[from] == 0) inbound_.erase(from);
  handlers_--;
  handlers_cv_.notify_all();
}

// Lists at most bucket_size peers near the key, leaving out the requester and peers without a
// known address. The result can therefore be shorter than the bucket size, or empty.
std::vector<PeerEntry> Dht::CloserPeers(std::span<const uint8_t> key,
                                        const PeerId& requester) const {
  std::vector<PeerEntry> out;
  std::vector<PeerId> ids;
  // The key's own peer first, when it is one we can tell the way to.
  if (auto target = PeerId::FromBytes(key); target && *target != requester) {
    if (*target == self_) {
      out.push_back(ToEntry(self_, OwnAddrs()));
    } else if (auto p = host_.peer_store().Get(*target); p && !p->addrs.empty()) {
      out.push_back(ToEntry(*target, p->addrs));
    }
    if (!out.empty()) ids.push_back(*target);
  }
  // One extra peer is asked for because the requester or the target may be among the nearest and
  // is skipped. With a bucket size of 20 and the target already listed, up to 19 more are taken
  // from 21 candidates.
  for (const auto& id : table_.NearestPeers(KeyFor(key), opts_.bucket_size + 1)) {
    if (out.size() >= opts_.bucket_size) break;
    if (id == requester || (!ids.empty() && id == ids[0])) continue;
    auto p = host_.peer_store().Get(id);
    if (!p || p->addrs.empty()) continue;  // no use to the requester
    out.push_back(ToEntry(id, p->addrs));
  }
  return out;
}

Expected<std::optional<Message>> Dht::Answer(const PeerId& from, const Message& req) {
  Message resp;
  resp.type = req.type;
  resp.key = req.key;
  switch (req.type) {
    case MessageType::kFindNode:
      if (req.key.empty()) return Fail(Refuse("FIND_NODE without a key"));
      resp.closer_peers = CloserPeers(req.key, from);
      return resp;

    case MessageType::kGetProviders: {
      if (req.key.size() > kMaxProviderKey || !ParseMultihash(req.key)) {
        return Fail(Refuse("GET_PROVIDERS key is no multihash"));
      }
      for (const auto& p : providers_.Get(req.key, opts_.bucket_size)) {
        // Our own provider entry is sent with the addresses we have now, not those stored when it
        // was added.
        resp.provider_peers.push_back(ToEntry(p.id, p.id == self_ ? OwnAddrs() : p.addrs));
      }
      resp.closer_peers = CloserPeers(req.key, from);
      return resp;
    }

    case MessageType::kAddProvider: {
      if (req.key.size() > kMaxProviderKey || !ParseMultihash(req.key)) {
        return Fail(Refuse("ADD_PROVIDER key is no multihash"));
      }
      // Only the sender may announce itself; entries for other peers are passed over.
      for (const auto& e : req.provider_peers) {
        auto info = FromEntry(e);
        if (!info || info->id != from) {
          Log(fmt::format("dht: {} announced another peer as provider; ignored", from.ToString()));
          continue;
        }
        if (info->addrs.empty()) continue;
        // A full store is only logged: the sender gets no reply to this message and its stream
        // stays open.
        if (auto st = providers_.Add(req.key, *info); !st) {
          Log("dht: " + st.error().message());
        }
      }
      return std::optional<Message>();
    }

    case MessageType::kGetValue: {
      if (req.key.empty() || req.key.size() > kMaxRecordKey) {
        return Fail(Refuse("GET_VALUE key of a wrong size"));
      }
      // Records are validated again on reading. One that fails is left out, and the requester
      // still gets the closer peers.
      if (auto r = records_.Get(req.key); r && validators_->Validate(r->key, r->value)) {
        resp.record = std::move(*r);
      }
      resp.closer_peers = CloserPeers(req.key, from);
      return resp;
    }

    case MessageType::kPutValue: {
      if (!req.record) return Fail(Refuse("PUT_VALUE without a record"));
      // The outer key and the record's key must agree, so the size and validator checks on req.key
      // also hold for the key under which the record is stored.
      if (req.record->key != req.key) {
        return Fail(Refuse("PUT_VALUE record for another key than the message's"));
      }
      if (req.key.empty() || req.key.size() > kMaxRecordKey) {
        return Fail(Refuse("PUT_VALUE key of a wrong size"));
      }
      if (auto st = validators_->Validate(req.key, req.record->value); !st) return Fail(st.error());
      Record r = *req.record;
      // The receipt time is our own clock's and replaces whatever the sender put there. It is set
      // on a copy, so the reply echoes the request unchanged.
      r.time_received = Rfc3339Now();
      if (auto st = records_.Put(r); !st) return Fail(st.error());
      return std::optional<Message>(req);
    }

    case MessageType::kPing:
      return std::optional<Message>(req);
  }
  return Fail(Refuse("unknown request"));
}

}  // namespace corvex::libp2p::kaddht
