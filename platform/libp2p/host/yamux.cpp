#include "platform/libp2p/host/yamux.h"

#include <fmt/format.h>

#include <cstring>

#include "platform/sync/task_group.h"

namespace corvex::libp2p::host {

const Error kErrSessionClosed("yamux: session closed");
const Error kErrGoAway("yamux: session going away");
const Error kErrReset("libp2p: stream reset");
const Error kErrWindowShort("yamux: send window too small");

namespace {

enum : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum : uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };
// Data payload per frame: with its header it fills one Noise frame.
constexpr size_t kMaxDataPayload = kMaxNoisePlaintext - 12;
// Data one stream write sends at once: as many frames as the secure channel's write-behind
// thread holds, so that the kernel's copy of each frame runs beside the sealing of the next
// and frames reach the socket as they are sealed (the receiver then opens each frame while
// the next is on its way; sealing the whole batch before one socket write measured slower,
// as both ends then waited for each other's batch). Control frames queued meanwhile go out
// right after the batch.
constexpr size_t kMaxWriteBatch = SecureConn::kWriteBehind * kMaxDataPayload;
// The window is given back once a quarter of it has been read: that keeps a sender busy
// through the time the update takes to reach it, where half left it waiting on every update.
constexpr uint32_t kWindowUpdateParts = 4;
// A stream's window doubles when its reader read a quarter of it within this many round
// trips: the sender then spent most of its time waiting for window updates.
constexpr int kGrowWithinRoundTrips = 2;
// Data taken in for waiting readers past which they are woken even though more input is
// waiting: they then read while the rest comes in.
constexpr size_t kWakeAfter = 16 * kMaxDataPayload;
// Writes up to this size go with the control frames, ahead of bulk data.
constexpr size_t kSmallWrite = 1024;
// Frames queued for the write in progress past which a sender waits for it, so that a peer
// that sends pings and reads nothing holds back our reader instead of filling our memory.
constexpr size_t kMaxQueued = 1024;
// The most the allowance for data on gone streams holds: a few of the largest windows, far
// more than an honest peer has under way when its streams end, and a bound on what one that
// goes on sending to them can make us take in and drop.
constexpr int64_t kMaxLateAllowance = 4 * int64_t{kYamuxMaxWindow};

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A session's bounds when it is given no scope: the streams the peer opens, and the window
// growth of all its streams.
class SessionScope : public YamuxScope {
 public:
  Status ReserveStream(bool inbound) override {
    if (!inbound) return {};
    if (inbound_.fetch_add(1) >= kYamuxMaxInboundStreams) {
      inbound_--;
      return Fail(Error("yamux: too many streams"));
    }
    return {};
  }
  void ReleaseStream(bool inbound) override {
    if (inbound) inbound_--;
  }
  bool ReserveMemory(int64_t bytes) override {
    int64_t left = left_.load();
    while (left >= bytes) {
      if (left_.compare_exchange_weak(left, left - bytes)) return true;
    }
    return false;
  }
  void ReleaseMemory(int64_t bytes) override { left_ += bytes; }

 private:
  std::atomic<size_t> inbound_{0};
  std::atomic<int64_t> left_{kYamuxSessionWindowGrowth};
};

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

std::array<uint8_t, 12> MakeHeader(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  std::array<uint8_t, 12> h;
  h[0] = 0;
  h[1] = type;
  h[2] = static_cast<uint8_t>(flags >> 8);
  h[3] = static_cast<uint8_t>(flags);
  PutBe32(&h[4], id);
  PutBe32(&h[8], length);
  return h;
}

Error WriteError(const Error& e) { return Error::Wrap(e, "yamux: write failed: " + e.message()); }

Error ProtocolError(const std::string& what) { return Error("yamux: protocol error: " + what); }

}  // namespace

// ---- stream ----

YamuxStream::~YamuxStream() = default;

void YamuxStream::DropInput() {
  chunks_.clear();
  buffered_ = 0;
}

Expected<size_t> YamuxStream::Read(std::span<uint8_t> out) {
  // One read at a time. The bytes are copied out with mu_ released, so that the session's
  // reader thread, which adds the next frames under mu_, never waits for the copy: the
  // chunks to copy from are taken out of the list first, and what is left of the last one
  // goes back to its front.
  std::lock_guard reading(read_mu_);
  Chunk taken[kMaxTakenChunks];
  size_t count = 0, want = 0;
  {
    std::unique_lock lock(mu_);
    if (buffered_ == 0 && !remote_fin_ && !reset_) {
      read_waiting_++;
      read_cv_.wait(lock, [&] { return buffered_ > 0 || remote_fin_ || reset_; });
      read_waiting_--;
    }
    if (reset_) return Fail(reset_error_ ? reset_error_ : kErrReset);
    if (buffered_ == 0) return size_t{0};  // FIN and nothing left
    // buffered_ still counts the chunks taken, so everything that looks at it sees the same.
    while (want < out.size() && count < kMaxTakenChunks && !chunks_.empty()) {
      taken[count] = std::move(chunks_.front());
      chunks_.pop_front();
      want += taken[count].size - taken[count].pos;
      count++;
    }
  }
  if (count == 0) return size_t{0};  // an empty `out`
  size_t n = 0;
  for (size_t i = 0; i < count; i++) {
    Chunk& c = taken[i];
    size_t k = std::min<size_t>(out.size() - n, c.size - c.pos);
    memcpy(out.data() + n, c.data + c.pos, k);
    c.pos += static_cast<uint32_t>(k);
    n += k;
  }
  uint32_t update = 0;
  {
    std::lock_guard lock(mu_);
    // A reset or a Close meanwhile dropped the input, these bytes with it (DropInput
    // cleared buffered_); the caller still gets what was copied, as from a read that
    // finished just before.
    if (reset_ || read_closed_) return n;
    Chunk& last = taken[count - 1];
    if (last.pos < last.size) chunks_.push_front(std::move(last));
    buffered_ -= n;
    consumed_ += static_cast<uint32_t>(n);
    if (consumed_ >= recv_target_ / kWindowUpdateParts && !remote_fin_) {
      update = session_->TakeUpdate(*this);
    }
  }
  if (update) (void)session_->SendControl(kWindowUpdate, 0, id_, update);
  return n;
}

Status YamuxStream::Write(std::span<const uint8_t> data) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t n;
    {
      std::unique_lock lock(mu_);
      if (send_window_ == 0 && !reset_ && !local_fin_) {
        write_waiting_++;
        write_cv_.wait(lock, [&] { return send_window_ > 0 || reset_ || local_fin_; });
        write_waiting_--;
      }
      if (reset_) return Fail(reset_error_ ? reset_error_ : kErrReset);
      if (local_fin_) return Fail(net::kErrClosed);
      n = static_cast<size_t>(std::min<uint64_t>(send_window_, data.size() - pos));
      n = std::min(n, kMaxWriteBatch);
      send_window_ -= n;
    }
    if (auto st = session_->SendData(id_, data.subspan(pos, n)); !st) return st;
    pos += n;
  }
  return {};
}

Status YamuxStream::CloseWrite() {
  bool done, wake;
  {
    std::lock_guard lock(mu_);
    if (reset_) return Fail(kErrReset);
    if (local_fin_) return {};
    local_fin_ = true;
    done = remote_fin_;
    wake = write_waiting_ > 0;
  }
  if (wake) write_cv_.notify_all();
  auto st = session_->SendControl(kWindowUpdate, kFin, id_, 0);
  if (done) session_->Forget(id_);
  return st;
}

void YamuxStream::Reset() {
  {
    std::lock_guard lock(mu_);
    if (reset_ || (local_fin_ && remote_fin_)) return;
    reset_ = true;
    DropInput();
  }
  read_cv_.notify_all();
  write_cv_.notify_all();
  (void)session_->SendControl(kWindowUpdate, kRst, id_, 0);
  session_->Forget(id_);
}

void YamuxStream::Close() {
  bool spent;
  {
    std::lock_guard lock(mu_);
    // What was unread is dropped, and nothing more is granted: the peer may send what is
    // left of its window, and a peer that goes on past that is reset (HandleFrame), as is
    // one that has already sent all of it without finishing.
    read_closed_ = true;
    DropInput();
    consumed_ = 0;
    on_input_.reset();
    spent = recv_window_ == 0 && !remote_fin_ && !reset_;
  }
  if (spent) {
    Reset();
  } else {
    (void)CloseWrite();
  }
}

void YamuxStream::SetInputHandler(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (fn) {
    on_input_ = std::make_shared<const std::function<void()>>(std::move(fn));
  } else {
    on_input_.reset();
  }
}

YamuxStream::Peeked YamuxStream::Peek(std::span<uint8_t> out) {
  std::lock_guard lock(mu_);
  Peeked p;
  p.buffered = buffered_;
  p.fin = remote_fin_;
  p.reset = reset_;
  for (const Chunk& c : chunks_) {
    if (p.size == out.size()) break;
    size_t k = std::min<size_t>(out.size() - p.size, c.size - c.pos);
    memcpy(out.data() + p.size, c.data + c.pos, k);
    p.size += k;
  }
  return p;
}

void YamuxStream::Skip(size_t n) {
  uint32_t update = 0;
  {
    std::lock_guard lock(mu_);
    if (reset_ || read_closed_) return;
    n = std::min(n, buffered_);
    for (size_t left = n; left > 0;) {
      Chunk& c = chunks_.front();
      size_t k = std::min<size_t>(left, c.size - c.pos);
      c.pos += static_cast<uint32_t>(k);
      left -= k;
      if (c.pos == c.size) chunks_.pop_front();
    }
    buffered_ -= n;
    consumed_ += static_cast<uint32_t>(n);
    if (consumed_ >= recv_target_ / kWindowUpdateParts && !remote_fin_) {
      update = session_->TakeUpdate(*this);
    }
  }
  if (update) (void)session_->SendControl(kWindowUpdate, 0, id_, update);
}

Status YamuxStream::WriteNoWait(std::span<const uint8_t> data) {
  if (data.size() > kSmallWrite) return Fail(Error("yamux: write too large to go without waiting"));
  {
    std::lock_guard lock(mu_);
    if (reset_) return Fail(reset_error_ ? reset_error_ : kErrReset);
    if (local_fin_) return Fail(net::kErrClosed);
    if (send_window_ < data.size()) return Fail(kErrWindowShort);
    send_window_ -= data.size();
  }
  return session_->SendData(id_, data);
}

// ---- session ----

std::shared_ptr<YamuxSession> YamuxSession::Create(std::unique_ptr<SecureConn> conn, bool client,
                                                   Acceptor accept, OnClose on_close,
                                                   std::shared_ptr<YamuxScope> scope) {
  return std::shared_ptr<YamuxSession>(new YamuxSession(std::move(conn), client, std::move(accept),
                                                        std::move(on_close), std::move(scope)));
}

YamuxSession::YamuxSession(std::unique_ptr<SecureConn> conn, bool client, Acceptor accept,
                           OnClose on_close, std::shared_ptr<YamuxScope> scope)
    : conn_(std::move(conn)),
      client_(client),
      accept_(std::move(accept)),
      on_close_(std::move(on_close)),
      scope_(scope ? std::move(scope) : std::make_shared<SessionScope>()),
      next_id_(client ? 1 : 2) {}

YamuxSession::~YamuxSession() {
  conn_->Close();
  // The reader thread holds the session while it reads, so it may be the one to let go:
  // the group then leaves that thread to its reaper.
  reader_.Wait();
}

Status YamuxSession::Start() {
  // Called only on the reader thread, which holds the session.
  conn_->set_before_wait([this] { WakeReaders(); });
  // The socket is read on a thread of the connection's own, so that the kernel's copies
  // run beside the decryption on this session's reader.
  conn_->StartReadAhead();
  // The thread keeps the session alive while it reads.
  if (auto started = reader_.Go([self = shared_from_this()] { self->ReadLoop(); }); !started) {
    conn_->Close();
    return started;
  }
  // A first round trip, for the receive windows to tune themselves by; nobody waits for it.
  uint32_t opaque;
  {
    std::lock_guard lock(mu_);
    opaque = next_ping_++;
    pings_[opaque] = {std::chrono::steady_clock::now()};
  }
  (void)SendControl(kPing, kSyn, 0, opaque);
  return {};
}

uint32_t YamuxSession::recv_target(uint32_t id) {
  auto s = Find(id);
  if (!s) return 0;
  std::lock_guard lock(s->mu_);
  return s->recv_target_;
}

bool YamuxSession::ReserveGrowth(uint32_t bytes) {
  if (!scope_->ReserveMemory(bytes)) return false;
  growth_held_ += bytes;
  return true;
}

void YamuxSession::ReleaseLocked(YamuxStream& s) {
  scope_->ReleaseStream(((s.id_ & 1) == 1) != client_);
  int64_t grown = int64_t{s.recv_target_} - kYamuxInitialWindow;
  if (grown > 0) {
    scope_->ReleaseMemory(grown);
    growth_held_ -= grown;
  }
  s.recv_target_ = kYamuxInitialWindow;
  // A peer that has not finished the stream may still send what its window allows.
  if (!s.remote_fin_ && !s.remote_reset_) AddLate(s.recv_window_);
}

void YamuxSession::AddLate(int64_t bytes) {
  int64_t have = late_allowance_.load();
  while (bytes > 0 && have < kMaxLateAllowance &&
         !late_allowance_.compare_exchange_weak(have, std::min(kMaxLateAllowance, have + bytes))) {
  }
}

Status YamuxSession::TakeLate(uint32_t id, uint32_t length) {
  int64_t have = late_allowance_.load();
  while (have >= length) {
    if (late_allowance_.compare_exchange_weak(have, have - length)) return {};
  }
  return Fail(
      ProtocolError(fmt::format("{} bytes for stream {}, which is not open, beyond the windows "
                                "its streams were left with",
                                length, id)));
}

void YamuxSession::NotifyInput(YamuxStream& s) {
  std::shared_ptr<const std::function<void()>> fn;
  {
    std::lock_guard lock(s.mu_);
    fn = s.on_input_;
  }
  if (fn) (*fn)();
}

std::optional<std::chrono::steady_clock::time_point> YamuxSession::frame_begun() const {
  int64_t ns = frame_begun_.load(std::memory_order_relaxed);
  if (ns == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

uint32_t YamuxSession::TakeUpdate(YamuxStream& s) {
  auto now = std::chrono::steady_clock::now();
  uint32_t delta = s.consumed_;
  s.consumed_ = 0;
  auto rtt = std::chrono::nanoseconds(rtt_ns_.load());
  if (rtt.count() > 0 && s.recv_target_ < kYamuxMaxWindow &&
      now - s.epoch_start_ < kGrowWithinRoundTrips * rtt) {
    uint32_t grow = std::min(s.recv_target_, kYamuxMaxWindow - s.recv_target_);
    if (ReserveGrowth(grow)) {
      s.recv_target_ += grow;
      delta += grow;
    }
  }
  s.recv_window_ += delta;
  s.epoch_start_ = now;
  return delta;
}

bool YamuxSession::going_away() const {
  std::lock_guard lock(mu_);
  return local_goaway_ || remote_goaway_;
}

size_t YamuxSession::open_streams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

Status YamuxSession::SendControl(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  if (closed_) return Fail(kErrSessionClosed);
  std::unique_lock lock(out_mu_);
  return Queue(lock, {MakeHeader(type, flags, id, length), {}});
}

Status YamuxSession::Queue(std::unique_lock<std::mutex>& lock, Pending frame) {
  if (out_busy_ && out_control_.size() >= kMaxQueued) {
    flush_waiting_++;
    out_flushed_cv_.wait(lock, [&] { return !out_busy_ || closed_; });
    flush_waiting_--;
  }
  out_control_.push_back(std::move(frame));
  if (out_busy_) return {};  // the write in progress sends it before it lets the next one in
  return WriteOut(lock, {});
}

Status YamuxSession::SendControlAndFlush(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                                         std::chrono::milliseconds patience) {
  if (closed_) return Fail(kErrSessionClosed);
  std::unique_lock lock(out_mu_);
  out_control_.push_back({MakeHeader(type, flags, id, length), {}});
  flush_waiting_++;
  // The write in progress sends everything queued before it lets go.
  bool free = out_flushed_cv_.wait_for(lock, patience, [&] { return !out_busy_; });
  flush_waiting_--;
  if (!free) return Fail(Error("yamux: write failed: the peer takes no data"));
  if (out_control_.empty()) return {};
  return WriteOut(lock, {});
}

Status YamuxSession::ReplyControl(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  WakeReaders();  // the write may wait for the socket
  return SendControl(type, flags, id, length);
}

Status YamuxSession::SendData(uint32_t id, std::span<const uint8_t> data) {
  if (closed_) return Fail(kErrSessionClosed);
  if (data.size() <= kSmallWrite) {
    std::unique_lock lock(out_mu_);
    return Queue(lock, {MakeHeader(kData, 0, id, static_cast<uint32_t>(data.size())),
                        std::vector<uint8_t>(data.begin(), data.end())});
  }
  Header headers[kMaxWriteBatch / kMaxDataPayload + 1];
  SecureConn::Message messages[std::size(headers)];
  size_t count = 0;
  for (size_t pos = 0; pos < data.size() && count < std::size(headers); count++) {
    size_t n = std::min(kMaxDataPayload, data.size() - pos);
    headers[count] = MakeHeader(kData, 0, id, static_cast<uint32_t>(n));
    messages[count] = {headers[count], data.subspan(pos, n)};
    pos += n;
  }
  // A session that sends bulk data has its frames sent on a thread of the secure channel's
  // own, for the same reason as its input is read on one; the others never start it.
  if (count > 1) conn_->StartWriteBehind();
  std::unique_lock lock(out_mu_);
  if (out_busy_) {
    out_waiting_++;
    out_cv_.wait(lock, [&] { return !out_busy_; });
    out_waiting_--;
  }
  return WriteOut(lock, {messages, count});
}

Status YamuxSession::WriteOut(std::unique_lock<std::mutex>& lock,
                              std::span<const SecureConn::Message> data) {
  out_busy_ = true;
  Status result;
  std::vector<Pending> control;
  bool first = true;
  while (first || !out_control_.empty()) {
    control.swap(out_control_);
    out_control_.clear();
    out_messages_.clear();
    for (const auto& c : control) out_messages_.push_back({c.header, c.body});
    if (first) out_messages_.insert(out_messages_.end(), data.begin(), data.end());
    first = false;
    if (out_messages_.empty()) break;
    lock.unlock();
    auto st = conn_->WriteMessages(out_messages_);
    lock.lock();
    if (!st && result) result = Fail(WriteError(st.error()));
  }
  out_busy_ = false;
  if (flush_waiting_ > 0) out_flushed_cv_.notify_all();
  if (out_waiting_ > 0) out_cv_.notify_one();
  return result;
}

void YamuxSession::WakeReaders() {
  for (auto& s : to_wake_) {
    bool waiting;
    {
      std::lock_guard lock(s->mu_);
      s->wake_queued_ = false;
      waiting = s->read_waiting_ > 0;
    }
    if (waiting) s->read_cv_.notify_one();
  }
  to_wake_.clear();
  unwoken_ = 0;
}

Status YamuxSession::Discard(uint32_t length) {
  if (discard_.empty()) discard_.resize(kMaxDataPayload);
  while (length > 0) {
    uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(discard_.size()));
    if (auto st = conn_->ReadFull({discard_.data(), n}); !st) return st;
    length -= n;
  }
  return {};
}

Expected<std::shared_ptr<YamuxStream>> YamuxSession::OpenStream() {
  std::shared_ptr<YamuxStream> s;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(kErrSessionClosed);
    if (local_goaway_ || remote_goaway_) return Fail(kErrGoAway);
    if (next_id_ > UINT32_MAX - 2) return Fail(Error("yamux: stream ids used up"));
    if (auto st = scope_->ReserveStream(false); !st) return Fail(st.error());
    uint32_t id = next_id_;
    next_id_ += 2;
    s.reset(new YamuxStream(shared_from_this(), id));
    streams_[id] = s;
  }
  // Open with a window update carrying SYN and no delta, as the other stacks do.
  if (auto st = SendControl(kWindowUpdate, kSyn, s->id(), 0); !st) {
    Forget(s->id());
    return Fail(st.error());
  }
  return s;
}

Expected<std::chrono::nanoseconds> YamuxSession::Ping(std::chrono::milliseconds timeout) {
  uint32_t opaque;
  {
    std::lock_guard lock(mu_);
    opaque = next_ping_++;
    pings_[opaque] = {std::chrono::steady_clock::now(), true};
  }
  auto start = std::chrono::steady_clock::now();
  if (auto st = SendControl(kPing, kSyn, 0, opaque); !st) {
    std::lock_guard lock(mu_);
    pings_.erase(opaque);
    return Fail(st.error());
  }
  std::unique_lock lock(mu_);
  bool ok = ping_cv_.wait_for(lock, timeout, [&] { return pings_[opaque].answered || closed_; });
  bool answered = pings_[opaque].answered;
  pings_.erase(opaque);
  if (!answered) return Fail(Error(ok ? "yamux: session closed" : "yamux: ping timed out"));
  return std::chrono::steady_clock::now() - start;
}

void YamuxSession::GoAway(uint32_t code) {
  {
    std::lock_guard lock(mu_);
    if (local_goaway_) return;
    local_goaway_ = true;
  }
  (void)SendControl(kGoAway, 0, 0, code);
}

void YamuxSession::Close() { conn_->Close(); }

void YamuxSession::Wait() { reader_.Wait(); }

std::shared_ptr<YamuxStream> YamuxSession::Find(uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void YamuxSession::Forget(uint32_t id) {
  std::shared_ptr<YamuxStream> s;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    s = std::move(it->second);
    streams_.erase(it);
  }
  // The stream takes in no more data, so what it holds goes back to the scope.
  std::lock_guard lock(s->mu_);
  ReleaseLocked(*s);
}

void YamuxSession::ReadLoop() {
  Error why;
  while (true) {
    uint8_t hdr[12];
    auto n = conn_->Read({hdr, 1});
    if (!n) {
      why = n.error();
      break;
    }
    if (*n == 0) break;  // the peer closed: a clean end
    frame_begun_.store(SteadyNanos(), std::memory_order_relaxed);
    if (auto st = conn_->ReadFull({hdr + 1, 11}); !st) {
      why = st.error();
      break;
    }
    if (auto st = HandleFrame(hdr); !st) {
      why = st.error();
      break;
    }
    frame_begun_.store(0, std::memory_order_relaxed);
  }
  frame_begun_.store(0, std::memory_order_relaxed);
  Finish(why);
}

void YamuxSession::Finish(const Error& why) {
  // A protocol error is told to the peer before the connection goes.
  if (why && why.message().rfind("yamux: protocol error", 0) == 0) {
    WakeReaders();
    (void)SendControlAndFlush(kGoAway, 0, 0, 1, std::chrono::seconds(5));
  }
  WakeReaders();
  closed_ = true;
  conn_->Close();
  std::map<uint32_t, std::shared_ptr<YamuxStream>> streams;
  {
    std::lock_guard lock(mu_);
    streams.swap(streams_);
  }
  ping_cv_.notify_all();
  for (auto& [id, s] : streams) {
    {
      std::lock_guard lock(s->mu_);
      if (!(s->local_fin_ && s->remote_fin_ && s->buffered_ == 0)) {
        // Data already received stays readable when the peer finished its side.
        if (!s->remote_fin_) {
          s->reset_ = true;
          s->reset_error_ = kErrSessionClosed;
        }
      }
      s->local_fin_ = true;  // nothing more can be written
      ReleaseLocked(*s);
    }
    s->read_cv_.notify_all();
    s->write_cv_.notify_all();
    NotifyInput(*s);
  }
  if (on_close_) on_close_(why);
}

Status YamuxSession::HandleFrame(const uint8_t hdr[12]) {
  uint8_t version = hdr[0], type = hdr[1];
  uint16_t flags = static_cast<uint16_t>(hdr[2] << 8 | hdr[3]);
  uint32_t id = Be32(hdr + 4), length = Be32(hdr + 8);
  // A frame without a body is in once its header is; a Data frame once its payload is.
  if (type != kData) frame_begun_.store(0, std::memory_order_relaxed);
  if (version != 0) return Fail(ProtocolError(fmt::format("version {}", version)));
  switch (type) {
    case kPing:
      if (id != 0) return Fail(ProtocolError("ping on a stream"));
      if (flags & kSyn) {
        Status st = ReplyControl(kPing, kAck, 0, length);
        pings_answered_.fetch_add(1);
        return st;
      }
      if (flags & kAck) {
        std::lock_guard lock(mu_);
        auto it = pings_.find(length);
        if (it == pings_.end()) return {};
        rtt_ns_ = (std::chrono::steady_clock::now() - it->second.sent).count();
        if (it->second.awaited) {
          it->second.answered = true;
          ping_cv_.notify_all();
        } else {
          pings_.erase(it);
        }
      }
      return {};
    case kGoAway: {
      if (id != 0) return Fail(ProtocolError("go away on a stream"));
      {
        std::lock_guard lock(mu_);
        remote_goaway_ = true;
      }
      if (length != 0)
        return Fail(Error(fmt::format("yamux: peer went away with code {}", length)));
      return {};
    }
    case kData:
    case kWindowUpdate:
      break;
    default:
      return Fail(ProtocolError(fmt::format("frame type {}", type)));
  }
  if (id == 0) return Fail(ProtocolError("data or window update on stream 0"));
  std::shared_ptr<YamuxStream> s;
  bool is_new = false;
  if (flags & kSyn) {
    bool theirs = ((id & 1) == 1) != client_;
    if (!theirs) return Fail(ProtocolError(fmt::format("stream {} of the wrong parity", id)));
    std::lock_guard lock(mu_);
    // Ids grow per opener, but concurrent openers may put their SYNs on the wire out of
    // order, so only an id in use is an error.
    if (streams_.count(id)) return Fail(ProtocolError(fmt::format("stream {} opened twice", id)));
    s.reset(new YamuxStream(shared_from_this(), id));
    if (local_goaway_ || remote_goaway_ || !scope_->ReserveStream(true)) {
      s->reset_ = true;  // refused below with RST
    } else {
      streams_[id] = s;
      is_new = true;
    }
  } else {
    s = Find(id);
  }

  bool keep = false;
  if (type == kData) {
    if (length > kYamuxMaxWindow) return Fail(ProtocolError("data frame over any window"));
    if (s) {
      // The window holds for a stream that has been reset as well: what the peer had under
      // way for it is all it may still send.
      std::lock_guard lock(s->mu_);
      if (length > s->recv_window_) {
        return Fail(ProtocolError(
            fmt::format("stream {}: {} bytes over a window of {}", id, length, s->recv_window_)));
      }
      s->recv_window_ -= length;
      keep = !s->reset_;
    } else if (length > 0) {
      if (auto st = TakeLate(id, length); !st) return st;
    }
    // The payload is read outside the stream's lock, so its writers never wait on the network,
    // in pieces of one Noise frame each: a frame that holds nothing else is kept as it is.
    pieces_.clear();
    if (keep) {
      for (uint32_t left = length; left > 0;) {
        auto piece = conn_->ReadPiece(left);
        if (!piece) return Fail(piece.error());
        auto size = static_cast<uint32_t>(piece->size);
        pieces_.push_back({std::move(piece->owner), piece->data, size, 0});
        left -= size;
      }
    } else if (auto st = Discard(length); !st) {
      return st;
    }
    frame_begun_.store(0, std::memory_order_relaxed);  // the frame is in; the rest is ours
    if (keep) {
      bool wake = false, spent = false;
      {
        std::lock_guard lock(s->mu_);
        if (s->reset_) {
          keep = false;
        } else if (s->read_closed_) {
          // Nobody reads it and no window comes back for it: a peer that has sent all it
          // was left with and goes on without finishing is told to stop.
          keep = false;
          spent = s->recv_window_ == 0 && !(flags & kFin);
        } else if (length > 0) {
          for (auto& c : pieces_) s->chunks_.push_back(std::move(c));
          s->buffered_ += length;
          wake = s->read_waiting_ > 0 && !s->wake_queued_;
          if (wake) s->wake_queued_ = true;
        }
      }
      pieces_.clear();
      // The reader is woken when this thread has taken in what the socket had (or is about to
      // write, or has taken in a few frames more), not once per frame.
      if (wake) to_wake_.push_back(s);
      if (!to_wake_.empty()) {
        unwoken_ += length;
        if (unwoken_ >= kWakeAfter) WakeReaders();
      }
      if (spent) {
        WakeReaders();  // the reset may wait for the socket
        s->Reset();
        return {};
      }
    }
  } else if (s && !(flags & kRst)) {
    bool wake = false;
    {
      std::lock_guard lock(s->mu_);
      if (!s->reset_) {
        s->send_window_ += length;
        if (s->send_window_ > uint64_t{UINT32_MAX})
          return Fail(ProtocolError("send window overflow"));
        wake = length > 0 && s->write_waiting_ > 0;
      }
    }
    if (wake) s->write_cv_.notify_one();
  }

  if (!s) return {};  // frames for unknown or finished streams are ignored
  if ((flags & kSyn) && !is_new) {
    // Refused: the peer may send what the stream's window allows before it sees the reset.
    if (!(flags & (kRst | kFin))) AddLate(s->recv_window_);
    return ReplyControl(kWindowUpdate, kRst, id, 0);
  }
  bool notify = keep;
  if (flags & (kRst | kFin)) {
    bool forget = false;
    notify = true;
    {
      std::lock_guard lock(s->mu_);
      if (flags & kRst) {
        s->reset_ = true;
        s->remote_reset_ = true;
        s->DropInput();
        forget = true;
      } else {
        s->remote_fin_ = true;
        forget = s->local_fin_;
      }
    }
    s->read_cv_.notify_all();
    s->write_cv_.notify_all();
    if (forget) Forget(id);
  }
  if (is_new) {
    if (auto st = ReplyControl(kWindowUpdate, kAck, id, 0); !st) return st;
    accept_(s);
  } else if (notify) {
    NotifyInput(*s);
  }
  return {};
}

}  // namespace corvex::libp2p::host
