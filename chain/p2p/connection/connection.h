// Connection: all traffic with one peer over one TCP socket.
//
// It carries twelve channels (1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13), cuts every channel
// message into packets of at most 1024 bytes, sends the channels' packets in turn under a
// flow-rate limit, puts received packets back together into messages for the handlers,
// and keeps the link alive with ping and pong on channel 9.
//
// Life: made on a connected socket -> the peer handshake on the raw stream
// (GetBufNetconn, GetBufReader) -> DoEncHandshake installs the frame layer ->
// ConfirmSession (the peer's first frame proves its key) -> the owner installs its
// handlers -> Start runs the send and the receive thread -> Stop, a failure
// or a silent peer ends them. A stopped connection is not restarted: a Start after a Stop
// runs the threads only to their end, at once.
//
// Liveness: the ping timer ticks every PingTimeout from creation, whatever the traffic.
// On a tick with fewer than MaxPendingPings pings outstanding a ping goes out; otherwise
// the peer is given up and the connection stops for an error. Every packet that arrives
// clears the count, so with the defaults a peer that sends nothing is dropped 120 to 160
// seconds after its last packet.
//
// A peer that stops reading is given up on the same clock: every write of the send
// thread has a deadline at the fourth ping tick from its start, and a write that passes it
// stops the connection for an error, as the fourth tick does for a peer that sends
// nothing (a blocked write would otherwise keep the ping check from ever running).
//
// Frames: no sender puts more than one packet of at most 1024 bytes into a frame, so a
// frame that announces more than the largest packet's RLP (maxPacketFrameSize) is refused
// before room is made for it, and the connection stops for an error.
//
// Sending: EnqueueMessage waits up to 10 s for room on the channel, AttemptToEnqueueMessage
// not at all. QueueMessage never waits either, and is what the node's own sends use: the
// message joins the connection's send queue (at most 256 messages and 4 MiB, one message
// always), which the send thread moves into the channels as they take it; a message that
// does not fit is refused and counted (RefusedQueued).
//
// Errors: the first stop for an error (a failed ping or pong write, a silent peer, a
// failure trapped in a thread) stops the connection and calls the error handler once; a
// failed read ends the receive thread without calling it, and the send thread goes on
// until its next ping check.
//
// Thread safety: Enqueue*, Queue*, CanEnqueueMessage, Stop, CancelConnection, SetPingTimer and
// stopForError may be called from any thread; the handlers are installed before Start.
// Parsing and receive handling run on the receive thread, encoding on the enqueuing
// thread.
//
// Lifetime: the destructor stops the connection, calls no handler any more and joins its
// threads. It may run on one of them: a receive handler may let the connection's owner
// go. It then joins the other thread and returns; the calling thread keeps what it still
// uses of the connection alive on its own, runs to its end without calling a handler
// again, and is joined by the task group's reaper.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "chain/common/bytes.h"
#include "chain/common/channel_id.h"
#include "chain/crypto/keys/keys.h"
#include "chain/p2p/connection/buffered.h"
#include "chain/p2p/connection/channel.h"
#include "chain/p2p/connection/frame.h"
#include "chain/p2p/connection/packet.h"
#include "chain/p2p/types/message.h"
#include "platform/error/error.h"
#include "platform/net/connection.h"
#include "platform/sync/context.h"

namespace corvex::p2p::connection {

struct ConnectionConfig {
  int64_t SendRate = 512000;  // allowance per second of the send monitor
  int64_t RecvRate = 512000;
  int64_t PacketBatchSize = 10;  // packets per send pulse at most
  std::chrono::nanoseconds FlushThrottle = std::chrono::milliseconds(100);
  std::chrono::nanoseconds PingTimeout = std::chrono::seconds(40);
  uint32_t MaxPendingPings = 3;
};

// The configuration the messenger gives every connection.
ConnectionConfig GetDefaultConnectionConfig();

using MessageParser =
    std::function<Expected<types::Message>(common::ChannelIDEnum, std::span<const uint8_t>)>;
using MessageEncoder =
    std::function<Expected<common::Bytes>(common::ChannelIDEnum, const std::any&)>;
using ReceiveHandler = std::function<Status(const types::Message&)>;
using ErrorHandler = std::function<void(const std::any&)>;

// The encoder a connection starts with: the RLP of the message, for the values it knows
// how to encode (byte strings, text, unsigned integers and raw RLP).
Expected<common::Bytes> defaultMessageEncoder(common::ChannelIDEnum channelID,
                                              const std::any& message);

class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Takes the socket. Null only for a channel group with an unknown selection strategy.
  static std::unique_ptr<Connection> CreateConnection(std::unique_ptr<net::Connection> netconn,
                                                      ConnectionConfig config);

  void SetMessageParser(MessageParser p);
  void SetMessageEncoder(MessageEncoder e);
  void SetReceiveHandler(ReceiveHandler h);
  void SetErrorHandler(ErrorHandler h);

  net::Connection* GetNetconn() const;
  // Reads through the connection's buffered reader, writes straight to the socket.
  net::ByteStream* GetBufNetconn();
  BufReader* GetBufReader();

  // Runs the key agreement with the peer whose static key the peer handshake named and
  // installs the frame layer. Returns the key the agreement used: the one the peer's
  // auth named when we answered, `dial` when we opened.
  Expected<crypto::PublicKey> DoEncHandshake(const crypto::PrivateKey& prv,
                                             const crypto::PublicKey& dial);
  // The key agreement alone proves nothing: an auth may name any key, and a dialled key
  // is only what the peer announced. Only a peer that holds that key's private half can
  // derive the session's secrets, so its first frame that authenticates is the proof.
  // Writes a ping (the first frame of this side) and reads the peer's first frame, under
  // the socket's deadline; the packet read is the first the receive thread handles once
  // started. Before Start, after DoEncHandshake.
  Status ConfirmSession();

  bool Start(const sync::Context& ctx);
  void Stop();
  // Waits until the send thread has ended, then closes the socket.
  void Wait();
  void CancelConnection();

  // Queues a message, waiting up to 10 s for room on its channel.
  bool EnqueueMessage(common::ChannelIDEnum channelID, const std::any& message);
  // The same without waiting.
  bool AttemptToEnqueueMessage(common::ChannelIDEnum channelID, const std::any& message);
  // The channel exists and holds no message, queued or in progress.
  bool CanEnqueueMessage(common::ChannelIDEnum channelID) const;
  // Encodes the message on this thread and puts it on the send queue without waiting;
  // false when the channel is unknown, the encoding fails or the queue is full.
  bool QueueMessage(common::ChannelIDEnum channelID, const std::any& message);
  // The same with the message's bytes, which may be shared with other connections.
  bool QueueEncoded(common::ChannelIDEnum channelID,
                    std::shared_ptr<const std::vector<uint8_t>> bytes);
  // Messages the send queue refused so far.
  uint64_t RefusedQueued() const;
  // A new ping period, counted from now.
  void SetPingTimer(int64_t seconds);

  // The stop for an error: logs it, and the first time also stops the connection and
  // calls the error handler with r (which may be empty).
  void stopForError(const std::any& r);

  const ConnectionConfig& config() const;
  ChannelGroup& channelGroup();
  uint32_t pendingPings() const;

 private:
  // Everything the threads use: shared by the connection and its two threads, so that a
  // thread outlives a connection destroyed under it (see Lifetime above).
  class Core;
  explicit Connection(std::shared_ptr<Core> core);

  std::shared_ptr<Core> core_;
};

}  // namespace corvex::p2p::connection
