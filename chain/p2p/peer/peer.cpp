/*
 * Builds a peer around a TCP connection, proves through a handshake who is at the other end, and
 * then passes messages to the connection. Both socket factories go through Make, which reads the
 * remote endpoint and wraps the socket; CreatePeerWithInfo takes a finished connection instead.
 * Handshake has to succeed before ID, NodeInfo and NodeType mean anything, and for an inbound peer
 * it also supplies the network address. Start follows the handshake, since both read from the same
 * connection. Failures come back as a Status or Expected that is true on success, so "if (!err)"
 * is the failure branch throughout.
 */
#include "chain/p2p/peer/peer.h"

#include <fmt/format.h>

#include <charconv>

#include "chain/common/parallel.h"
#include "chain/p2p/logger.h"
#include "chain/rlp/rlp.h"
#include "platform/config/reader.h"
#include "platform/text/hex.h"

namespace corvex::p2p::peer {

namespace {

// One budget for the NodeInfo and all the strings after it, because Handshake reads them through a
// single stream. It also bounds the loop that skips unknown items.
constexpr uint64_t kHandshakeStreamLimit = 1024;
constexpr std::string_view kEndOfHandshake = "EOH";

// Writes the text as one RLP string, length prefix included, so the reader knows where it ends:
// "EOH" goes out as the four bytes 0x83 'E' 'O' 'H'.
Status WriteItem(net::ByteStream* out, const std::string& text) {
  auto b = rlp::EncodeToBytes(text);
  if (!b) return Fail(b.error());
  return out->Write(*b);
}

// Takes the bytes as they come, without checking that they are text; Handshake compares or parses
// the result itself.
Expected<std::string> ReadString(rlp::Stream& s) {
  auto b = s.Bytes();
  if (!b) return Fail(b.error());
  return std::string(b->begin(), b->end());
}

}  // namespace

PeerConfig GetDefaultPeerConfig() { return PeerConfig{}; }

Peer::Peer(std::unique_ptr<connection::Connection> c, net::Endpoint remote, bool outbound,
           PeerConfig config)
    : connection_(std::move(c)),
      isOutbound_(outbound),
      config_(config),
      remote_(std::move(remote)) {}

Expected<std::shared_ptr<Peer>> Peer::Make(std::unique_ptr<net::TcpConn> netconn, bool outbound,
                                           PeerConfig peerConfig,
                                           connection::ConnectionConfig connConfig) {
  // Read before the move below, which leaves netconn null.
  net::Endpoint remote = netconn->remote_addr();
  auto conn = connection::Connection::CreateConnection(std::move(netconn), connConfig);
  if (!conn) {
    Logger().Warn("Failed to create connection");
    return Fail("Failed to create connection");
  }
  std::shared_ptr<Peer> p(new Peer(std::move(conn), remote, outbound, peerConfig));
  // An outbound peer was reached at this very port, so its address is known now. An inbound peer's
  // address stays null until Handshake has learnt the port it names.
  if (outbound) p->netAddress_ = netutil::NewNetAddressWithEnforcedPort(remote, -1);
  return p;
}

Expected<std::shared_ptr<Peer>> Peer::CreateOutboundPeer(
    std::shared_ptr<netutil::NetAddress> peerAddr, PeerConfig peerConfig,
    connection::ConnectionConfig connConfig) {
  // The cast drops fractions of a millisecond: the default 10 s becomes 10000 ms, and a timeout
  // under 1 ms becomes 0.
  auto c = peerAddr->DialTimeout(
      std::chrono::duration_cast<std::chrono::milliseconds>(peerConfig.DialTimeout));
  if (!c) {
    Logger().Debugf("Error dialing the peer: {}", peerAddr->String());
    return Fail(c.error());
  }
  // The peer's address is the socket's remote endpoint (set by Make), an address of its
  // own: peerAddr may be an entry of the seed list.
  auto p = Make(std::move(*c), true, peerConfig, connConfig);
  if (!p) return Fail("Failed to create outbound peer");
  return p;
}

Expected<std::shared_ptr<Peer>> Peer::CreateInboundPeer(std::unique_ptr<net::TcpConn> netconn,
                                                        PeerConfig peerConfig,
                                                        connection::ConnectionConfig connConfig) {
  auto p = Make(std::move(netconn), false, peerConfig, connConfig);
  if (!p) return Fail("Failed to create inbound peer");
  return p;
}

// The remote endpoint stays empty here, so GetRemoteAddress does not show addr; the given address
// is only reached through NetAddress.
std::shared_ptr<Peer> Peer::CreatePeerWithInfo(std::unique_ptr<connection::Connection> c,
                                               types::NodeInfo nodeInfo, common::NodeType nodeType,
                                               std::shared_ptr<netutil::NetAddress> addr,
                                               bool outbound) {
  net::Endpoint remote;
  std::shared_ptr<Peer> p(new Peer(std::move(c), remote, outbound, GetDefaultPeerConfig()));
  // NodeInfo() hands this struct to any caller, so a private key that came with it is cleared.
  // nodeInfo is a copy, and the caller's own stays intact.
  nodeInfo.PrivKey = crypto::PrivateKey();
  p->nodeInfo_ = std::move(nodeInfo);
  p->nodeType_ = nodeType;
  p->netAddress_ = std::move(addr);
  return p;
}

Status Peer::Handshake(const types::NodeInfo& sourceNodeInfo) {
  auto& cfg = config::Global();
  return Handshake(sourceNodeInfo, cfg.GetString("genesis.chainID"), cfg.GetString("node.type"));
}

// Returns at the first step that fails. By then nodeInfo_ may already hold a key that is only
// claimed, and the socket's deadline is still set, so a peer whose handshake failed is to be
// dropped, not reused. sourceNodeInfo must carry this node's private key, which the key exchange
// needs.
Status Peer::Handshake(const types::NodeInfo& sourceNodeInfo, const std::string& chainID,
                       const std::string& nodeType) {
  net::Connection* raw = connection_->GetNetconn();
  net::ByteStream* out = connection_->GetBufNetconn();
  Logger().Infof("Handshaking with {}...", GetRemoteAddress());
  // A fixed point in time, not a timeout per read: with 10 s, a peer that takes 4 s over its
  // NodeInfo leaves 6 s for everything else.
  raw->SetDeadline(net::Clock::now() +
                   std::chrono::duration_cast<net::Clock::duration>(config_.HandshakeTimeout));

  // The NodeInfo both ways at once; the stream stays for the extra items.
  rlp::Stream in(connection_->GetBufReader(), kHandshakeStreamLimit);
  // Each lambda writes only its own status, and both are read after Parallel returns, so they need
  // no lock.
  Status send_err, recv_err;
  types::NodeInfo got;
  auto both = common::Parallel({
      [&] {
        auto b = rlp::EncodeToBytes(sourceNodeInfo);
        send_err = b ? out->Write(*b) : Status(Fail(b.error()));
      },
      [&] { recv_err = in.Decode(&got); },
  });
  if (!both) return both;  // no threads for the handshake: the connection is dropped
  // When both directions fail, only the send error is logged and returned.
  if (!send_err) {
    Logger().Warnf("Error during handshake/send: {}", send_err.error().message());
    return send_err;
  }
  if (!recv_err) {
    Logger().Warnf("Error during handshake/recv: {}", recv_err.error().message());
    return recv_err;
  }
  // Only the key's bytes travel in the NodeInfo, so the key object is rebuilt from them; bytes
  // that are no valid key end the handshake here.
  auto [key, key_err] = crypto::PublicKeyFromBytes(got.PubKeyBytes);
  if (!key_err) {
    Logger().Warnf("Error during handshake/recv: {}", key_err.error().message());
    return key_err;
  }
  got.PubKey = key;
  // Set before the key is proven because the key exchange below works with it. ID() already
  // answers with the claimed address from here on.
  nodeInfo_ = got;

  // Kept local while the receiving lambda runs and copied to nodeType_ only once both directions
  // have succeeded.
  common::NodeType peer_type = common::NodeTypeInvalid;
  // Both statuses still hold the success of the first exchange, so a lambda that returns without
  // setting its own reports success.
  auto both_extra = common::Parallel({
      [&] {
        // The order is fixed, since the reader takes the first string for the chain ID and the
        // second for the type. For chain "c1" and type "1" the peer reads "c1", "1", "EOH".
        for (const std::string& item : {chainID, nodeType, std::string(kEndOfHandshake)}) {
          send_err = WriteItem(out, item);
          if (!send_err) return;
        }
      },
      [&] {
        auto first = ReadString(in);
        if (!first) {
          recv_err = Fail(first.error());
          return;
        }
        if (*first == kEndOfHandshake) return;  // no chain ID and no type to check
        if (*first != chainID) {
          recv_err = Fail(fmt::format("ChainID mismatch: peer chainID: {}, local ChainID: {}",
                                      *first, chainID));
          return;
        }
        Logger().Infof("Peer ChainID: {}", *first);
        auto type = ReadString(in);
        if (!type) {
          recv_err = Fail(type.error());
          return;
        }
        // The whole text must be a number: "2" gives 2, while "2x" stops early, "" has no digits
        // and a value beyond 64 bits is out of range, and these three take the fallback instead of
        // failing the handshake.
        int64_t t = 0;
        auto [p, ec] = std::from_chars(type->data(), type->data() + type->size(), t);
        if (type->empty() || ec != std::errc() || p != type->data() + type->size()) {
          Logger().Warnf("Cannot parse the peer type: {}", *type);
          peer_type = common::NodeTypeBlockchainNode;
        } else {
          Logger().Infof("Peer Type: {}", t);
          peer_type = static_cast<common::NodeType>(t);
        }
        // The marker itself must be consumed, because the peer's next bytes belong to the
        // encrypted handshake. A peer that never sends it runs into the stream's limit or the
        // deadline.
        for (;;) {
          auto next = ReadString(in);
          if (!next) {
            recv_err = Fail(next.error());
            return;
          }
          if (*next == kEndOfHandshake) return;
        }
      },
  });
  if (!both_extra) return both_extra;
  if (!send_err) {
    Logger().Warnf("Error during handshake/send extra info: {}", send_err.error().message());
    return send_err;
  }
  if (!recv_err) {
    Logger().Warnf("Error during handshake/recv extra info: {}", recv_err.error().message());
    return recv_err;
  }
  nodeType_ = peer_type;

  auto proven = connection_->DoEncHandshake(sourceNodeInfo.PrivKey, nodeInfo_.PubKey);
  if (!proven) {
    Logger().Warnf("Error during handshake/key exchange: {}", proven.error().message());
    return Fail(proven.error());
  }
  // Compares addresses because ID() is built from the address: this ties the session to the ID
  // under which the peer will be known.
  if (proven->Address() != nodeInfo_.PubKey.Address()) {
    std::string why = fmt::format("expected remote address: {}, actual address: {}",
                                  nodeInfo_.PubKey.Address().Hex(), proven->Address().Hex());
    Logger().Warnf("Error during handshake/key exchange: {}", why);
    return Fail(why);
  }
  // Until the peer's first frame checks out under the session's secrets, the key is only
  // claimed: an impostor gets this far with any key it names.
  if (auto st = connection_->ConfirmSession(); !st) {
    std::string why = fmt::format("no authenticated frame from {}: {}",
                                  nodeInfo_.PubKey.Address().Hex(), st.error().message());
    Logger().Warnf("Error during handshake/key exchange: {}", why);
    return Fail(why);
  }
  Logger().Infof("Using encrypted transport for peer: {}", nodeInfo_.PubKey.Address().Hex());
  if (!isOutbound_) SetNetAddress(netutil::NewNetAddressWithEnforcedPort(remote_, nodeInfo_.Port));
  // Without this the deadline would stay on the socket and cut off the running connection once
  // HandshakeTimeout had passed.
  raw->SetDeadline(std::nullopt);
  Logger().Infof("Handshake completed, target address: {}, target public key: {}, address: {}",
                 GetRemoteAddress(), text::HexEncode(nodeInfo_.PubKeyBytes),
                 nodeInfo_.PubKey.Address().Hex());
  return {};
}

// The connection gets a child of ctx, so cancelling the caller's context reaches it as well.
bool Peer::Start(const sync::Context& ctx) {
  auto [c, cancel] = sync::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  return connection_->Start(ctx_);
}

void Peer::Stop() { connection_->Stop(); }

void Peer::CancelConnection() { connection_->CancelConnection(); }

bool Peer::Send(common::ChannelIDEnum channelID, const std::any& message) {
  return connection_->EnqueueMessage(channelID, message);
}

bool Peer::AttemptToSend(common::ChannelIDEnum channelID, const std::any& message) {
  return connection_->AttemptToEnqueueMessage(channelID, message);
}

bool Peer::CanSend(common::ChannelIDEnum channelID) const {
  return connection_->CanEnqueueMessage(channelID);
}

// Worked out anew from the announced key at each call, so it identifies the peer only after
// Handshake or CreatePeerWithInfo has filled nodeInfo_.
std::string Peer::ID() const { return nodeInfo_.PubKey.Address().Hex(); }

// Swaps the pointer only; whoever took the previous address keeps an unchanged object.
void Peer::SetNetAddress(std::shared_ptr<netutil::NetAddress> a) {
  std::lock_guard<std::mutex> lock(addrMu_);
  netAddress_ = std::move(a);
}

// Null for an inbound peer before its handshake, so callers have to check.
std::shared_ptr<netutil::NetAddress> Peer::NetAddress() const {
  std::lock_guard<std::mutex> lock(addrMu_);
  return netAddress_;
}

// Replaces the address by a copy with the new port; without an address only the NodeInfo changes.
// addrMu_ must not be held here, as NetAddress and SetNetAddress each lock it. For a peer in a
// PeerTable use SetPeerPort, since this leaves the table's address index under the old text.
void Peer::SetPort(uint16_t port) {
  if (auto old = NetAddress()) {
    auto fresh = std::make_shared<netutil::NetAddress>(*old);
    fresh->Port = port;
    SetNetAddress(std::move(fresh));
  }
  nodeInfo_.Port = port;
}

}  // namespace corvex::p2p::peer
