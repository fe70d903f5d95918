/*
 * Joins the records of one identify exchange into a single message, then folds such a message into
 * a peer's entry in the peer store. Reading touches no store and applying touches no stream. The
 * key is settled before the entry is fetched, so a refused message changes nothing.
 */
#include "platform/libp2p/host/identify.h"

#include "platform/libp2p/multiaddr.h"
#include "platform/libp2p/peer_record.h"
#include "platform/net/errors.h"

namespace corvex::libp2p::host {

Expected<IdentifyMessage> ReadIdentify(net::ByteStream& s) {
  IdentifyMessage m;
  for (int i = 0; i < kMaxIdentifyRecords; i++) {
    auto rec = s.ReadLengthPrefixed(kMaxIdentifyMessage);
    if (!rec) {
      // End of stream completes the message only after at least one record; a stream that ends
      // before the first is an error.
      if (rec.error().Is(net::kErrEof) && i > 0) return m;
      return Fail(rec.error());
    }
    if (auto st = m.MergeFrom(*rec); !st) return Fail(st.error());
  }
  return m;
}

void ApplyIdentify(PeerStore& store, const PeerId& peer, const crypto::PublicKey& authenticated,
                   const IdentifyMessage& m, IdentifyKind kind,
                   const std::function<void(const std::string&)>& log) {
  std::optional<crypto::PublicKey> key;
  if (m.public_key) {
    auto named = crypto::PublicKey::Unmarshal(*m.public_key);
    if (!named || !peer.Matches(*named)) {
      log("libp2p: identify from " + peer.ToString() + " names another key; ignored");
      return;
    }
    key = std::move(*named);
  } else if (kind == IdentifyKind::kFirst) {
    log("libp2p: identify from " + peer.ToString() + " has no public key; ignored");
    return;
  } else {
    key = authenticated;
  }
  PeerInfo info = store.Get(peer).value_or(PeerInfo{});
  info.public_key = *key;
  // The protocol list is replaced whole, whereas versions missing from the message keep their
  // stored values.
  info.protocols = m.protocols;
  if (m.agent_version) info.agent_version = *m.agent_version;
  if (m.protocol_version) info.protocol_version = *m.protocol_version;
  if (m.observed_addr) {
    if (auto a = Multiaddr::FromBytes(*m.observed_addr)) info.observed_addr = *a;
  }
  bool from_record = false;
  if (m.signed_peer_record) {
    auto rec = PeerRecord::Open(*m.signed_peer_record);
    if (rec && rec->peer_id == peer) {
      // With a stored seq of 7, a record with 8 replaces the addresses and one with 7 leaves them
      // alone. Both set from_record, so the unsigned listen_addrs are not used.
      if (rec->seq > info.record_seq) {
        info.record_seq = rec->seq;
        info.addrs.clear();
        for (const auto& a : rec->addresses) info.addrs.push_back(a.WithoutPeerIdSuffix());
        info.certified_addrs = true;
      }
      from_record = true;
    }
  }
  // Also reached when a signed record fails to open or belongs to another peer.
  if (!from_record) {
    info.addrs.clear();
    info.certified_addrs = false;
    for (const auto& b : m.listen_addrs) {
      if (auto a = Multiaddr::FromBytes(b)) info.addrs.push_back(a->WithoutPeerIdSuffix());
    }
  }
  store.Update(peer, std::move(info));
}

}  // namespace corvex::libp2p::host
