// Yamux: many streams over one secure connection.
//
// Frame header, 12 bytes big-endian:
//   version u8 (0) | type u8 (0 Data, 1 Window Update, 2 Ping, 3 Go Away) | flags u16
//   (1 SYN, 2 ACK, 4 FIN, 8 RST) | stream id u32 | length u32
// Data carries `length` payload bytes; Window Update adds `length` to the send window (except
// with RST, where it may hold an error code); Ping echoes `length`; Go Away holds a code
// (0 normal, 1 protocol error, 2 internal error). The dialer (client) opens odd ids, the
// listener even ones. Each stream starts with a 256 KiB window each way; a Data frame larger
// than the window left is a protocol error, answered with Go Away and the end of the session.
//
// Receive windows tune themselves: window updates are deltas, so a receiver may grant more
// than was read. When a stream's reader takes in a quarter of its window in less than two
// round trips (measured by a ping when the session starts and by every Ping), the window was
// what held the sender back, and it doubles, up to kYamuxMaxWindow. The growth is memory a
// peer may make us hold, so all the streams of a session share kYamuxSessionWindowGrowth of it
// and give theirs back when they end.
//
// Threads: one reader thread per session opens the Noise frames (which the secure channel's
// own thread reads from the socket a few ahead of it; another, started by the first bulk write,
// sends the frames of bulk writes as they are sealed) and demultiplexes them into per-stream
// buffers; any thread may open, write, read or close streams. Writes pass one at a time; control frames
// (window updates, pings, opening, closing) and small writes (protocol negotiation, ping
// and identify messages) never wait behind bulk data: they are handed to the write in
// progress, which sends them before it lets the next bulk write in. So the
// reader thread never waits for the stream writers, and keeps reading (and answering pings)
// however many streams are sending. Received payloads are kept as a list of chunks, one per
// Noise frame, most often that frame's own buffer taken over from the secure channel; a
// stream's reader copies out of them with the stream's lock released, so the reader thread
// never waits for that copy. A stream's reader is woken only when it waits, and at most once
// per batch of frames the reader thread takes in (when no more input is waiting, or after
// 1 MiB). The acceptor is called on the reader thread and must hand the stream on without
// blocking.
//
// Bounds: a session asks its scope (YamuxScope) before it takes a stream on, either way, and
// before a receive window grows; by default it holds itself to kYamuxMaxInboundStreams and
// kYamuxSessionWindowGrowth, and a host gives it a scope shared with its other sessions. A
// stream that nobody reads any more (closed for reading) gets no window back for what still
// arrives: once the peer has used up the window it had, the stream is reset. Data for a stream
// that has gone counts against what the peer may still have had under way for it (the window
// it was left with); past that, the session ends with a protocol error.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error/error.h"
#include "platform/libp2p/host/noise.h"
#include "platform/net/byte_stream.h"
#include "platform/net/errors.h"
#include "platform/sync/task_group.h"

namespace corvex::libp2p::host {

inline constexpr uint32_t kYamuxInitialWindow = 256 * 1024;
inline constexpr uint32_t kYamuxMaxWindow = 16 * 1024 * 1024;
// Receive window the streams of one session may hold beyond their initial windows, together.
inline constexpr int64_t kYamuxSessionWindowGrowth = 64 * 1024 * 1024;
// Streams a peer may hold open towards us on one session; more are reset.
inline constexpr size_t kYamuxMaxInboundStreams = 1024;

extern const Error kErrSessionClosed;  // "yamux: session closed"
extern const Error kErrGoAway;         // "yamux: session going away"
extern const Error kErrReset;          // "libp2p: stream reset": the stream was reset
extern const Error kErrWindowShort;    // "yamux: send window too small": WriteNoWait refused

class YamuxSession;

// What a session asks before it takes a stream on (one the peer opens, or one we open) and
// before a stream's receive window grows beyond kYamuxInitialWindow, and what it gives back
// when the stream ends: so that the owner of many sessions can hold them to common bounds.
// A refused stream is reset (ours: OpenStream fails with the refusal); a refused growth
// leaves the window as it is. Called on the session's threads and on those using its
// streams, with stream locks held: must not block or call back into the session.
class YamuxScope {
 public:
  virtual ~YamuxScope() = default;
  virtual Status ReserveStream(bool inbound) = 0;
  virtual void ReleaseStream(bool inbound) = 0;
  virtual bool ReserveMemory(int64_t bytes) = 0;
  virtual void ReleaseMemory(int64_t bytes) = 0;
};

class YamuxStream : public net::ByteStream {
 public:
  ~YamuxStream() override;
  Expected<size_t> Read(std::span<uint8_t> out) override;
  Status Write(std::span<const uint8_t> data) override;
  using net::ByteStream::Write;
  // Half-close: no more writes from here (FIN); reading goes on.
  Status CloseWrite();
  // Both directions at once (RST); pending and later calls fail with kErrReset.
  void Reset();
  // CloseWrite, and no more reading: input still arriving is dropped, and the stream is
  // reset once the peer has sent the whole window it was left with (at once, when it
  // already has).
  void Close() override;

  // For a reader with no thread to wait in Read (a listener negotiating the stream's
  // protocol, a small protocol served as its input arrives): while set, `fn` is called on
  // the session's reader thread each time input arrives for the stream, its end or a reset
  // included, and once the session ends; with no lock held. It must not block and must not
  // call Read; Peek, Skip and WriteNoWait are for it. Null clears it.
  void SetInputHandler(std::function<void()> fn);
  // The unread input now, copied into `out` (up to its size) without taking it; never waits.
  struct Peeked {
    size_t size = 0;      // bytes copied
    size_t buffered = 0;  // unread bytes in all
    bool fin = false;     // the peer has finished writing
    bool reset = false;
  };
  Peeked Peek(std::span<uint8_t> out);
  // Takes `n` unread bytes (at most what is buffered), as a Read of them would.
  void Skip(size_t n);
  // Writes a small message (at most 1 KiB) without ever waiting for the send window: fails
  // with kErrWindowShort when the window left is smaller (a peer that reads nothing of what
  // it is sent). It goes out ahead of bulk data, as small writes do.
  Status WriteNoWait(std::span<const uint8_t> data);

  uint32_t id() const { return id_; }
  const std::string& protocol() const { return protocol_; }
  void set_protocol(std::string p) { protocol_ = std::move(p); }
  YamuxSession& session() const { return *session_; }

 private:
  friend class YamuxSession;
  YamuxStream(std::shared_ptr<YamuxSession> s, uint32_t id) : session_(std::move(s)), id_(id) {}

  std::shared_ptr<YamuxSession> session_;
  const uint32_t id_;
  std::string protocol_;

  // Received payload, most often a whole Noise frame's buffer taken over; data[pos..size)
  // is unread, and owner holds it.
  struct Chunk {
    FrameBuffer owner;
    const uint8_t* data = nullptr;
    uint32_t size = 0, pos = 0;
  };
  void DropInput();  // mu_ held
  // Chunks one Read copies from at most.
  static constexpr size_t kMaxTakenChunks = 8;

  std::mutex read_mu_;  // held by Read throughout: one read at a time
  std::mutex mu_;
  std::condition_variable read_cv_, write_cv_;
  std::deque<Chunk> chunks_;  // received, unread
  size_t buffered_ = 0;       // unread bytes in chunks_
  int read_waiting_ = 0, write_waiting_ = 0;
  bool wake_queued_ = false;                    // on the session's list of readers to wake
  uint32_t recv_window_ = kYamuxInitialWindow;  // what the peer may still send
  uint32_t recv_target_ = kYamuxInitialWindow;  // the window the updates top up to
  uint32_t consumed_ = 0;                       // read since the last window update
  // When the last window update went out (or the stream began): how fast the reader reads.
  std::chrono::steady_clock::time_point epoch_start_ = std::chrono::steady_clock::now();
  uint64_t send_window_ = kYamuxInitialWindow;
  bool remote_fin_ = false, local_fin_ = false, reset_ = false, read_closed_ = false;
  // The peer reset the stream (it sends no more on it), as opposed to our own reset.
  bool remote_reset_ = false;
  Error reset_error_;
  std::shared_ptr<const std::function<void()>> on_input_;  // guarded by mu_
};

class YamuxSession : public std::enable_shared_from_this<YamuxSession> {
 public:
  using Acceptor = std::function<void(std::shared_ptr<YamuxStream>)>;
  using OnClose = std::function<void(const Error& why)>;  // ok() for a clean end

  // `scope`, when set, is asked for every stream and window growth (and must outlive the
  // session's streams); else the session keeps to kYamuxMaxInboundStreams streams the peer
  // opens and kYamuxSessionWindowGrowth of growth.
  static std::shared_ptr<YamuxSession> Create(std::unique_ptr<SecureConn> conn, bool client,
                                              Acceptor accept, OnClose on_close,
                                              std::shared_ptr<YamuxScope> scope = nullptr);
  ~YamuxSession();
  YamuxSession(const YamuxSession&) = delete;
  YamuxSession& operator=(const YamuxSession&) = delete;

  // Starts reading; an error of kind sync::kErrThreadStart when no thread can be had for
  // the reader: the session is then closed, and its close handler is not called.
  [[nodiscard]] Status Start();
  Expected<std::shared_ptr<YamuxStream>> OpenStream();
  // Round trip of a yamux ping.
  Expected<std::chrono::nanoseconds> Ping(std::chrono::milliseconds timeout);
  // Tells the peer the session is ending: no new streams either way; open ones go on.
  void GoAway(uint32_t code = 0);
  // Ends the connection now: every stream is reset.
  void Close();
  // Waits for the reader thread to end (after Close or the peer's end).
  void Wait();
  bool closed() const { return closed_; }
  bool going_away() const;
  SecureConn& conn() { return *conn_; }
  size_t open_streams() const;
  // The last round trip a ping measured; zero before the first answer.
  std::chrono::nanoseconds rtt() const { return std::chrono::nanoseconds(rtt_ns_.load()); }
  // The peer's pings whose answers have been queued (for tests).
  uint64_t pings_answered() const { return pings_answered_.load(); }
  // Receive window the streams hold beyond their initial windows (for tests).
  int64_t window_growth() const { return growth_held_.load(); }
  // When the frame being read began (its first byte arrived), while one is only partly
  // read; nullopt between frames. For a watcher that drops a peer stalled in mid-frame.
  std::optional<std::chrono::steady_clock::time_point> frame_begun() const;
  // The receive window that stream `id`'s window updates top up to; zero when it is not open.
  uint32_t recv_target(uint32_t id);

 private:
  friend class YamuxStream;
  YamuxSession(std::unique_ptr<SecureConn> conn, bool client, Acceptor accept, OnClose on_close,
               std::shared_ptr<YamuxScope> scope);

  using Header = std::array<uint8_t, 12>;

  void ReadLoop();
  Status HandleFrame(const uint8_t hdr[12]);
  // Sends a frame without a body, or hands it to the write in progress; never waits for one.
  Status SendControl(uint8_t type, uint16_t flags, uint32_t id, uint32_t length);
  struct Pending;
  // With out_mu_ held: hands `frame` to the write in progress, or writes it when there is
  // none; waits when too many frames are already queued.
  Status Queue(std::unique_lock<std::mutex>& lock, Pending frame);
  // SendControl that returns once the frame is on the socket (or after `patience`, when a
  // peer that does not read holds the write in progress), for the last frame before a close.
  Status SendControlAndFlush(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                             std::chrono::milliseconds patience);
  // SendControl from the reader thread: the readers it has gathered are woken first.
  Status ReplyControl(uint8_t type, uint16_t flags, uint32_t id, uint32_t length);
  // Sends `data` on stream `id` as Data frames of one Noise message each, in one write.
  Status SendData(uint32_t id, std::span<const uint8_t> data);
  // With out_mu_ held and no write in progress: writes the queued control frames and then
  // `data`, and again while control frames arrive meanwhile.
  Status WriteOut(std::unique_lock<std::mutex>& lock, std::span<const SecureConn::Message> data);
  // Reader thread: wakes the stream readers gathered while taking frames in.
  void WakeReaders();
  Status Discard(uint32_t length);
  // Takes `bytes` of window growth from the scope; false when it has too little left.
  bool ReserveGrowth(uint32_t bytes);
  // The stream's reservations go back to the scope, and what the peer may still send for it
  // to the allowance for data on gone streams. s.mu_ held.
  void ReleaseLocked(YamuxStream& s);
  // Data for a stream that is not open: taken from the allowance, or a protocol error.
  Status TakeLate(uint32_t id, uint32_t length);
  void AddLate(int64_t bytes);
  // Calls the stream's input handler, if it has one.
  static void NotifyInput(YamuxStream& s);
  // The window update delta for a stream whose reader has read `s.consumed_` bytes since
  // the last one; doubles its window when the reader keeps up. s.mu_ held.
  uint32_t TakeUpdate(YamuxStream& s);
  void Forget(uint32_t id);
  void Finish(const Error& why);
  std::shared_ptr<YamuxStream> Find(uint32_t id);

  std::unique_ptr<SecureConn> conn_;
  const bool client_;
  Acceptor accept_;
  OnClose on_close_;
  std::shared_ptr<YamuxScope> scope_;
  sync::TaskGroup reader_;

  mutable std::mutex mu_;
  std::condition_variable ping_cv_;
  std::map<uint32_t, std::shared_ptr<YamuxStream>> streams_;
  uint32_t next_id_;
  bool local_goaway_ = false, remote_goaway_ = false;
  // What the peer may still send for streams that have gone (the windows they were left
  // with), which data for them is taken from; capped (kMaxLateAllowance in the .cpp).
  std::atomic<int64_t> late_allowance_{0};
  struct PingWait {
    std::chrono::steady_clock::time_point sent;
    bool awaited = false;  // a Ping call waits for it (else it only measures the round trip)
    bool answered = false;
  };
  std::map<uint32_t, PingWait> pings_;
  std::atomic<int64_t> rtt_ns_{0};
  std::atomic<uint64_t> pings_answered_{0};
  std::atomic<int64_t> growth_held_{0};
  uint32_t next_ping_ = 1;
  std::atomic<bool> closed_{false};
  // Steady-clock nanoseconds when the frame being read began; 0 between frames.
  std::atomic<int64_t> frame_begun_{0};

  // The write gate: one write at a time, control frames first.
  std::mutex out_mu_;
  std::condition_variable out_cv_, out_flushed_cv_;
  bool out_busy_ = false;
  int out_waiting_ = 0, flush_waiting_ = 0;
  struct Pending {
    Header header;
    std::vector<uint8_t> body;  // a small Data frame's payload
  };
  std::vector<Pending> out_control_;
  std::vector<SecureConn::Message> out_messages_;  // used by the write in progress

  // Reader thread only.
  std::vector<std::shared_ptr<YamuxStream>> to_wake_;
  size_t unwoken_ = 0;                      // bytes taken in since waiting readers were gathered
  std::vector<YamuxStream::Chunk> pieces_;  // of the Data frame being read
  std::vector<uint8_t> discard_;
};

}  // namespace corvex::libp2p::host
