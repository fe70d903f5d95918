// Identify (/ipfs/id/1.0.0) and identify push (/ipfs/id/push/1.0.0): what a peer tells
// about itself (key, listen addresses, signed peer record, protocols, versions) and what
// we learn from it into the peer store.
//
// The answer to identify, and each push, is one or more length-prefixed IdentifyMessage
// records up to the end of the stream, merged as protobuf merges them.
//
// The first identify of a connection must carry the peer's public key, which must match
// the peer authenticated by Noise. A push may leave the key out (the connection's peer is
// authenticated already); when it carries one, it must match just the same.
//
// Thread safety: stateless functions; the peer store is safe for any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/error/error.h"
#include "platform/libp2p/crypto/keys.h"
#include "platform/libp2p/host/identify_pb.h"
#include "platform/libp2p/host/peer_store.h"
#include "platform/libp2p/host/yamux.h"
#include "platform/libp2p/peer_id.h"

namespace corvex::libp2p::host {

inline constexpr char kIdentifyProtocol[] = "/ipfs/id/1.0.0";
inline constexpr char kIdentifyPushProtocol[] = "/ipfs/id/push/1.0.0";

// Identify records: the other stacks accept 8 KiB each and at most 10 per exchange.
inline constexpr size_t kMaxIdentifyMessage = 8192;
inline constexpr int kMaxIdentifyRecords = 10;

// Reads identify records until the end of the stream and merges them.
Expected<IdentifyMessage> ReadIdentify(net::ByteStream& s);

enum class IdentifyKind { kFirst, kPush };

// Takes what `m` tells about `peer` into `store`. `authenticated` is the key Noise proved
// for the connection. A first identify without a key, or any identify that names another
// key, is logged through `log` and ignored.
void ApplyIdentify(PeerStore& store, const PeerId& peer, const crypto::PublicKey& authenticated,
                   const IdentifyMessage& m, IdentifyKind kind,
                   const std::function<void(const std::string&)>& log);

}  // namespace corvex::libp2p::host
