// Noise XX (Noise_XX_25519_ChaChaPoly_SHA256, empty prologue) as the libp2p secure channel.
//
//   -> e                       (32 bytes)
//   <- e, ee, s, es, payload   (32 + 48 + payload + 16)
//   -> s, se, payload          (48 + payload + 16)
// Every message, handshake or transport, is framed as uint16 BE length ‖ message; a transport
// message is ChaCha20-Poly1305 ciphertext ‖ 16-byte tag with nonce 00000000 ‖ uint64 LE counter,
// so a frame carries at most 65519 plaintext bytes. The payload proves the identity key:
//   message NoiseHandshakePayload { bytes identity_key = 1; bytes identity_sig = 2; ... }
//   identity_sig = Sign(identity key, "noise-libp2p-static-key:" ‖ static X25519 public key)
// This side sends no extensions, so the muxer is always agreed afterwards over multistream.
//
// Both directions work in place: a frame is encrypted straight into the reused output buffer,
// and each received frame is read into a buffer of its own and decrypted there, so no byte is
// copied or zeroed on its way but by the cipher itself and the socket. A reader that keeps
// what it reads (yamux) may take a frame's buffer over instead of copying out of it.
//
// A busy reader may have the socket read on a thread of its own (StartReadAhead): that thread
// takes whole frames, still sealed, a few ahead of the reader, which opens them. The kernel's
// copy of one frame then runs beside the decryption of the one before it, where one thread
// did both in turn.
//
// A busy writer may have the socket written on a thread of its own too (StartWriteBehind):
// a write of several messages then seals each into a frame buffer of the pool and hands it
// to that thread, which sends whatever has been sealed by then with one system call, so the
// kernel's copy of one frame runs beside the sealing of the next. The bytes on the wire are
// the same, and the write still returns only once all of its frames are on the socket (or
// have failed); a single message is sealed and sent by the caller itself, as before.
//
// A stalled peer costs a connection that never moves: the channel tells when the frame being
// read began and when the socket write in progress began (frame_begun, write_begun), so that
// its owner's watcher can drop a peer that stops in the middle of a frame or takes no data,
// at no cost to the reads and writes beyond a clock reading per frame.
//
// Thread safety: SecureConn allows one reader thread and any number of writers (they take a
// lock); Close may be called from any thread. After StartReadAhead the socket is read only
// by the connection's own thread, which ends with Close or the end of the input; after
// StartWriteBehind a second thread of its own writes the frames of multi-message writes,
// while the writer that handed them over waits for them.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/error/error.h"
#include "platform/libp2p/crypto/keys.h"
#include "platform/libp2p/peer_id.h"
#include "platform/net/byte_stream.h"
#include "platform/net/tcp.h"
#include "platform/sync/chan.h"
#include "platform/sync/task_group.h"

namespace corvex::libp2p::host {

inline constexpr size_t kMaxNoisePlaintext = 65535 - 16;

extern const Error kErrHandshake;  // kind of "noise: ..."

// Buffers of one whole transport frame (kFrameBufferSize bytes), kept for reuse once their
// holders let go of them, so that a busy connection reads into memory it has touched before
// rather than into fresh pages. Holds at most kMaxFree; thread-safe.
class FramePool;
struct FrameRecycler {
  std::shared_ptr<FramePool> pool;  // null: the buffer is simply freed
  void operator()(uint8_t* p) const;
};
using FrameBuffer = std::unique_ptr<uint8_t[], FrameRecycler>;
inline constexpr size_t kFrameBufferSize = 65535 + 2;  // a frame and the next length prefix

class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  static constexpr size_t kMaxFree = 32;
  FramePool() = default;
  ~FramePool();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;
  FrameBuffer Take();
  void Give(uint8_t* p);

 private:
  std::mutex mu_;
  std::vector<uint8_t*> free_;
};

// The identity proof in a handshake payload: the marshalled public key and its signature
// over the static key. The spans point into the payload.
struct HandshakeProof {
  std::span<const uint8_t> identity_key, identity_sig;
};
Expected<HandshakeProof> ParseHandshakePayload(std::span<const uint8_t> payload);

// One direction's cipher: a key and a message counter.
class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  void SetKey(const uint8_t key[32]);
  bool has_key() const { return has_key_; }
  // Appends ciphertext ‖ tag (or the plaintext when there is no key yet).
  Status Encrypt(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                 std::vector<uint8_t>* out);
  Status Decrypt(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext,
                 std::vector<uint8_t>* out);
  // Encrypts the concatenation of `parts` to out[0..total) and puts the tag after it; out
  // must have total + 16 bytes of room and may be the first part's own bytes. Needs a key.
  Status EncryptTo(std::span<const uint8_t> ad, std::span<const std::span<const uint8_t>> parts,
                   uint8_t* out);
  // Decrypts ciphertext ‖ tag where it lies; the plaintext is msg's first msg.size() - 16
  // bytes. Needs a key.
  Status DecryptInPlace(std::span<const uint8_t> ad, std::span<uint8_t> msg);

 private:
  void Nonce(uint8_t out[12]) const;
  EVP_CIPHER_CTX* ctx_;
  uint8_t key_[32];
  bool has_key_ = false;
  uint64_t n_ = 0;
};

class SecureConn : public net::ByteStream {
 public:
  // Runs the handshake on `conn`. The initiator may name the peer it means to reach; a
  // different authenticated key fails the handshake.
  static Expected<std::unique_ptr<SecureConn>> Handshake(std::unique_ptr<net::TcpConn> conn,
                                                         const crypto::PrivateKey& identity,
                                                         bool initiator,
                                                         const std::optional<PeerId>& expected);

  // A channel on transport keys agreed some other way (tests and fuzz targets that need many
  // channels quickly): no peer is authenticated, so remote_peer() is empty and remote_key()
  // must not be called.
  static std::unique_ptr<SecureConn> FromKeys(std::unique_ptr<net::TcpConn> conn,
                                              const uint8_t send_key[32],
                                              const uint8_t recv_key[32]);
  ~SecureConn() override;

  // From here on the socket is read on the connection's own thread, up to kReadAhead frames
  // ahead of the reader: for a connection that carries bulk data. Called on the reader
  // thread, between reads, once; before_wait then runs when no frame is waiting.
  void StartReadAhead();
  static constexpr size_t kReadAhead = 16;
  // From here on a write of several messages has its frames sent on a thread of the
  // connection's own, up to kWriteBehind frames behind their sealing. From any thread, any
  // number of times: the first call starts it.
  void StartWriteBehind();
  static constexpr size_t kWriteBehind = 16;

  Expected<size_t> Read(std::span<uint8_t> out) override;
  // The next plaintext bytes, at most `max` (> 0) and all from one frame, in a buffer the
  // caller then owns: the frame's own buffer, handed over, when they are all that frame has
  // left and at least half the buffer; else a copy.
  // kErrUnexpectedEof at the end of the input. Mixes freely with Read; reader thread only.
  struct Piece {
    FrameBuffer owner;
    const uint8_t* data = nullptr;  // size bytes inside owner
    size_t size = 0;
  };
  Expected<Piece> ReadPiece(size_t max);
  Status Write(std::span<const uint8_t> data) override;
  using net::ByteStream::Write;
  // One transport message per element, each head ‖ body of at most kMaxNoisePlaintext bytes,
  // sent with one socket write; after StartWriteBehind, several go out on that thread while
  // the next are sealed. Returns once every frame is on the socket.
  struct Message {
    std::span<const uint8_t> head, body;
  };
  Status WriteMessages(std::span<const Message> messages);
  // Closes the TCP connection; blocked reads and writes return, and later reads fail with
  // net::kErrClosed.
  void Close() override;
  // Called on the reader thread each time a Read is about to wait for input (the socket's,
  // or the frames read ahead), so that a reader can hand on what it has gathered before it
  // sleeps. Set before reading starts.
  void set_before_wait(std::function<void()> fn);

  // When the frame being read began (its first byte arrived), while one is only partly in;
  // and when the socket write in progress began. Nullopt when there is none. Any thread.
  std::optional<std::chrono::steady_clock::time_point> frame_begun() const;
  std::optional<std::chrono::steady_clock::time_point> write_begun() const;

  const PeerId& remote_peer() const { return remote_peer_; }
  const crypto::PublicKey& remote_key() const { return *remote_key_; }
  net::TcpConn& tcp() { return *conn_; }

 private:
  SecureConn(std::unique_ptr<net::TcpConn> conn) : conn_(std::move(conn)) {}
  std::unique_ptr<net::TcpConn> conn_;
  PeerId remote_peer_;
  std::optional<crypto::PublicKey> remote_key_;
  CipherState send_, recv_;
  std::mutex write_mu_;
  // Guarded by write_mu_: grows to the largest write and stays, so it is never zeroed again.
  std::vector<uint8_t> write_buf_;
  // Reads the next frame, still sealed, into `buf` (its length to *len), with the next
  // frame's length prefix when it has arrived too; false at a clean end between frames. On
  // whichever thread reads the socket.
  Expected<bool> ReadFrame(FrameBuffer& buf, size_t* len);
  // The next frame, read here or taken from the frames read ahead, opened in frame_; false
  // at a clean end between frames.
  Expected<bool> NextFrame();
  // The read-ahead thread's loop.
  void ReadAhead();
  // The current frame, opened in place: its plaintext frame_[plain_pos_..plain_end_) is
  // handed out before the next frame is read. A frame whose buffer was taken leaves frame_
  // empty, and the next one gets another buffer from pool_.
  std::shared_ptr<FramePool> pool_ = std::make_shared<FramePool>();
  FrameBuffer frame_;
  size_t plain_pos_ = 0, plain_end_ = 0;
  // The start of the next frame's length prefix, read with this frame: the reader's, and
  // the read-ahead thread's once that has started.
  uint8_t ahead_[2];
  size_t ahead_n_ = 0;
  std::function<void()> before_wait_;  // reader thread
  bool reading_ahead_ = false;         // reader thread
  // Steady-clock nanoseconds when the frame being read began, and the socket write in
  // progress; 0 when none is.
  std::atomic<int64_t> frame_begun_{0}, write_begun_{0};
  // The socket write of `parts`, marked in write_begun_ while it lasts.
  Status WriteSocket(std::span<const std::span<const uint8_t>> parts);

  // Frames read ahead, sealed, and how the input ended once the channel is closed (no error
  // for a clean end); closed by Close, which also sets closed_.
  struct Sealed {
    FrameBuffer buf;
    size_t len = 0;
  };
  sync::Chan<Sealed> sealed_{kReadAhead, kReadAhead / 2};
  std::mutex end_mu_;
  Error end_;  // guarded by end_mu_
  std::atomic<bool> closed_{false};

  // Frames sealed for the write-behind thread, and its count of frames done (sent, or
  // dropped after the first failure, which it keeps in write_end_). A writer waits on
  // written_cv_ until it has done theirs, the count it waits for in awaited_ (0: none).
  // The frame of one message, its length prefix first, into `out` (room for 2 + its
  // plaintext + 16 bytes); write_mu_ held.
  Status SealFrame(const Message& m, uint8_t* out);
  Status SendBehind(std::span<const Message> messages);  // write_mu_ held
  void WriteBehind();
  std::atomic<bool> writing_behind_{false};
  sync::Chan<Sealed> unsent_{kWriteBehind};
  uint64_t queued_ = 0;  // guarded by write_mu_
  std::mutex written_mu_;
  std::condition_variable written_cv_;
  uint64_t written_ = 0;  // guarded by written_mu_
  Error write_end_;       // guarded by written_mu_
  uint64_t awaited_ = 0;  // guarded by written_mu_

  sync::TaskGroup read_ahead_;  // last: their threads end before the rest goes
  sync::TaskGroup write_behind_;
  friend class NoiseHandshaker;
};

}  // namespace corvex::libp2p::host
