// Connection: all traffic with one peer over one TCP socket.
//
// It carries twelve channels (1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13), cuts every channel
// message into packets of at most 1024 bytes, sends the channels' packets in turn under a
// flow-rate limit, puts received packets back together into messages for the handlers,
// and keeps the link alive with ping and pong on channel 9.
//
// Life: made on a connected socket -> the peer handshake on the raw stream
// (GetBufNetconn, GetBufReader) -> DoEncHandshake installs the frame layer -> the owner
// installs its handlers -> Start runs the send and the receive thread -> Stop, a failure
// or a silent peer ends them. A stopped connection is not restarted.
//
// Liveness: the ping timer ticks every PingTimeout from creation, whatever the traffic.
// On a tick with fewer than MaxPendingPings pings outstanding a ping goes out; otherwise
// the peer is given up and the connection stops for an error. Every packet that arrives
// clears the count, so with the defaults a peer that sends nothing is dropped 120 to 160
// seconds after its last packet.
//
// Errors: the first stop for an error (a failed ping or pong write, a silent peer, a
// failure trapped in a thread) stops the connection and calls the error handler once; a
// failed read ends the receive thread without calling it, and the send thread goes on
// until its next ping check.
//
// Thread safety: Enqueue*, CanEnqueueMessage, Stop, CancelConnection, SetPingTimer and
// stopForError may be called from any thread; the handlers are installed before Start.
// Parsing and receive handling run on the receive thread, encoding on the enqueuing
// thread. The destructor stops the connection and joins its threads.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chain/common/bytes.h"
#include "chain/common/channel_id.h"
#include "chain/crypto/keys/keys.h"
#include "chain/p2p/connection/buffered.h"
#include "chain/p2p/connection/channel.h"
#include "chain/p2p/connection/flowrate/flowrate.h"
#include "chain/p2p/connection/frame.h"
#include "chain/p2p/connection/packet.h"
#include "chain/p2p/types/message.h"
#include "platform/error/error.h"
#include "platform/net/connection.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"
#include "platform/sync/waitgroup.h"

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

  void SetMessageParser(MessageParser p) { onParse_ = std::move(p); }
  void SetMessageEncoder(MessageEncoder e) { onEncode_ = std::move(e); }
  void SetReceiveHandler(ReceiveHandler h) { onReceive_ = std::move(h); }
  void SetErrorHandler(ErrorHandler h) { onError_ = std::move(h); }

  net::Connection* GetNetconn() const { return netconn_.get(); }
  // Reads through the connection's buffered reader, writes straight to the socket.
  net::ByteStream* GetBufNetconn() { return &bufConn_; }
  BufReader* GetBufReader() { return &bufReader_; }

  // Runs the key agreement with the peer whose static key the peer handshake named and
  // installs the frame layer. Returns the key the agreement used: the one the peer's
  // auth named when we answered, `dial` when we opened.
  Expected<crypto::PublicKey> DoEncHandshake(const crypto::PrivateKey& prv,
                                             const crypto::PublicKey& dial);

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
  // A new ping period, counted from now.
  void SetPingTimer(int64_t seconds);

  // The stop for an error: logs it, and the first time also stops the connection and
  // calls the error handler with r (which may be empty).
  void stopForError(const std::any& r);

  const ConnectionConfig& config() const { return config_; }
  ChannelGroup& channelGroup() { return *channelGroup_; }
  uint32_t pendingPings() const { return pendingPings_.load(); }

 private:
  Connection(std::unique_ptr<net::Connection> netconn, ConnectionConfig config,
             std::unique_ptr<ChannelGroup> group);

  // The send thread's wake-ups: the two pulses (each a queue of room one), the flush
  // timer's deadline and the ping timer's next tick, and the stop.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool send = false, pong = false, stop = false;
    std::optional<sync::TimePoint> flushAt;  // armed flush timer
    sync::TimePoint nextPing;
    sync::Duration pingPeriod{};
  };
  enum class Event { kStop, kSend, kPong, kPing, kFlush };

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
  Status sendPingPong(bool ping);
  Expected<Packet> readPacket();
  void handlePingPong(const Packet& p);
  void handleReceivedPacket(const Packet& p);
  bool enqueue(common::ChannelIDEnum channelID, const std::any& message, bool wait);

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
  std::atomic<uint32_t> errored_{0};
  Wake wake_;
  std::atomic<uint32_t> pendingPings_{0};
  const ConnectionConfig config_;
  std::mutex rmu_, wmu_;
  std::unique_ptr<rlpxFrameRW> rw_;
  std::vector<uint8_t> rawWrite_;  // the send thread's buffer for unframed packets
  std::vector<uint8_t> batch_;     // the frames of the batch being sent
  sync::WaitGroup wg_;
  sync::Context ctx_;
  sync::CancelFunc cancel_;
  std::atomic<bool> started_{false};
  sync::Context::CallbackId stopWatch_ = 0;
  sync::TaskGroup tasks_;
};

}  // namespace corvex::p2p::connection
