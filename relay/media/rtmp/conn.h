// Conn: one RTMP connection: the server side of the handshake, then whole messages read
// from and written as chunks.
//
// Read returns every message, control messages included, after applying the peer's Set
// Chunk Size and Window Acknowledgement Size and queueing an Acknowledgement when one is
// due (it leaves with the next flush). Write cuts a message into chunks into the write
// buffer; Flush sends it.
//
// Hostile input ends this connection only: a message header that interrupts another on the
// same chunk stream, a chunk size of 0 or above 2^31 - 1, or more than
// kMaxOpenChunkStreams messages in progress at once fail Read, and the caller closes.
//
// Thread safety: one thread at a time; Close may be called from any thread. *stream must
// outlive the Conn.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "platform/error/error.h"
#include "relay/media/rtmp/chunk_stream.h"
#include "relay/media/rtmp/pool.h"
#include "relay/media/rtmp/read_writer.h"
#include "platform/net/connection.h"

namespace corvex::relay::media::rtmp {

inline constexpr uint32_t kDefaultChunkSize = 128;
inline constexpr uint32_t kDefaultWindowAckSize = 2500000;
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(5);
// Messages that may be in progress at once on different chunk streams. Real clients use a
// handful; each one in progress may hold a pool block.
inline constexpr size_t kMaxOpenChunkStreams = 64;
inline constexpr size_t kHandshakeSize = 1536;

class Conn {
 public:
  // `buffer_size` is the size of each of the read and write buffers (the server uses 4096).
  Conn(net::Connection* stream, size_t buffer_size);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The server side of the handshake, each step under a 5-second deadline; on success the
  // connection has no deadline.
  Status HandshakeServer();
  // The client side of the plain handshake (C1 of zeros; S1 echoed as C2, unflushed).
  Status HandshakeClient();

  // Reads chunks until one message is complete and stores it in *cs.
  Status Read(ChunkStream* cs);
  // Writes one message as chunks into the write buffer.
  Status Write(const ChunkStream& cs);
  Status Flush() { return rw_.Flush(); }

  // User Control events Stream Begin (0) and Stream Is Recorded (4) for stream 1, unflushed.
  Status SetBegin();
  Status SetRecorded();

  void Close() { stream_->Close(); }
  std::string RemoteAddr() const { return stream_->RemoteAddr(); }
  std::string LocalAddr() const { return stream_->LocalAddr(); }
  void SetDeadline(std::optional<Clock::time_point> t) { stream_->SetDeadline(t); }

  uint32_t chunk_size() const { return chunkSize_; }
  uint32_t remote_chunk_size() const { return remoteChunkSize_; }
  uint32_t remote_window_ack_size() const { return remoteWindowAckSize_; }
  uint32_t received() const { return received_; }

 private:
  Status ReadChunk(ChunkStream& cs);
  Status HandleControlMsg(const ChunkStream& cs);
  void Ack(uint32_t length);
  Status WriteHeader(const ChunkStream& cs, uint32_t format);
  Status UserControl(uint16_t event);

  net::Connection* stream_;
  uint32_t chunkSize_ = kDefaultChunkSize;
  uint32_t remoteChunkSize_ = kDefaultChunkSize;
  uint32_t remoteWindowAckSize_ = kDefaultWindowAckSize;
  uint32_t received_ = 0;
  uint32_t ackReceived_ = 0;
  ReadWriter rw_;
  Pool pool_;
  // Keyed by the full chunk stream id, so streams of 64 and above never share an entry.
  std::unordered_map<uint32_t, ChunkStream> chunks_;
  size_t open_ = 0;  // entries with a message in progress
};

// Control messages on chunk stream 2, message stream 0, timestamp 0.
ChunkStream NewAck(uint32_t size);
ChunkStream NewSetChunkSize(uint32_t size);
ChunkStream NewWindowAckSize(uint32_t size);
ChunkStream NewSetPeerBandwidth(uint32_t size);  // limit type 2 (dynamic)

}  // namespace corvex::relay::media::rtmp
