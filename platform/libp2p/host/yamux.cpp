#include "platform/libp2p/host/yamux.h"

#include <cstring>

#include <fmt/format.h>

#include "platform/sync/task_group.h"

namespace corvex::libp2p::host {

const Error kErrSessionClosed("yamux: session closed");
const Error kErrGoAway("yamux: session going away");
const Error kErrReset("libp2p: stream reset");

namespace {

enum : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum : uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };
// Data payload per frame: with its header it fills one Noise frame.
constexpr size_t kMaxDataPayload = kMaxNoisePlaintext - 12;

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

Error ProtocolError(const std::string& what) { return Error("yamux: protocol error: " + what); }

}  // namespace

// ---- stream ----

YamuxStream::~YamuxStream() = default;

Expected<size_t> YamuxStream::Read(std::span<uint8_t> out) {
  uint32_t update = 0;
  size_t n;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return rpos_ < buf_.size() || remote_fin_ || reset_; });
    if (reset_) return Fail(reset_error_ ? reset_error_ : kErrReset);
    if (rpos_ == buf_.size()) return size_t{0};  // FIN and nothing left
    n = std::min(out.size(), buf_.size() - rpos_);
    memcpy(out.data(), buf_.data() + rpos_, n);
    rpos_ += n;
    if (rpos_ == buf_.size()) {
      buf_.clear();
      rpos_ = 0;
    }
    consumed_ += static_cast<uint32_t>(n);
    // Give the window back once half of it has been read, as the other stacks do.
    if (consumed_ >= kYamuxInitialWindow / 2 && !remote_fin_) {
      update = consumed_;
      recv_window_ += consumed_;
      consumed_ = 0;
    }
  }
  if (update) (void)session_->SendFrame(kWindowUpdate, 0, id_, update);
  return n;
}

Status YamuxStream::Write(std::span<const uint8_t> data) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t n;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return send_window_ > 0 || reset_ || local_fin_; });
      if (reset_) return Fail(reset_error_ ? reset_error_ : kErrReset);
      if (local_fin_) return Fail(net::kErrClosed);
      n = static_cast<size_t>(std::min<uint64_t>(send_window_, data.size() - pos));
      n = std::min(n, kMaxDataPayload);
      send_window_ -= n;
    }
    if (auto st = session_->SendFrame(kData, 0, id_, static_cast<uint32_t>(n), data.subspan(pos, n));
        !st) {
      return st;
    }
    pos += n;
  }
  return {};
}

Status YamuxStream::CloseWrite() {
  bool done;
  {
    std::lock_guard lock(mu_);
    if (reset_) return Fail(kErrReset);
    if (local_fin_) return {};
    local_fin_ = true;
    done = remote_fin_;
  }
  cv_.notify_all();
  auto st = session_->SendFrame(kWindowUpdate, kFin, id_, 0);
  if (done) session_->Forget(id_);
  return st;
}

void YamuxStream::Reset() {
  {
    std::lock_guard lock(mu_);
    if (reset_ || (local_fin_ && remote_fin_)) return;
    reset_ = true;
    buf_.clear();
    rpos_ = 0;
  }
  cv_.notify_all();
  (void)session_->SendFrame(kWindowUpdate, kRst, id_, 0);
  session_->Forget(id_);
}

void YamuxStream::Close() {
  uint32_t update = 0;
  {
    std::lock_guard lock(mu_);
    read_closed_ = true;
    update = static_cast<uint32_t>(buf_.size() - rpos_) + consumed_;
    buf_.clear();
    rpos_ = 0;
    consumed_ = 0;
    recv_window_ += update;
    if (remote_fin_ || reset_) update = 0;
  }
  if (update) (void)session_->SendFrame(kWindowUpdate, 0, id_, update);
  (void)CloseWrite();
}

// ---- session ----

std::shared_ptr<YamuxSession> YamuxSession::Create(std::unique_ptr<SecureConn> conn, bool client,
                                                   Acceptor accept, OnClose on_close) {
  return std::shared_ptr<YamuxSession>(
      new YamuxSession(std::move(conn), client, std::move(accept), std::move(on_close)));
}

YamuxSession::YamuxSession(std::unique_ptr<SecureConn> conn, bool client, Acceptor accept,
                           OnClose on_close)
    : conn_(std::move(conn)),
      client_(client),
      accept_(std::move(accept)),
      on_close_(std::move(on_close)),
      next_id_(client ? 1 : 2) {}

YamuxSession::~YamuxSession() {
  conn_->Close();
  // The reader thread holds the session while it reads, so it may be the one to let go.
  sync::JoinLater(std::move(reader_));
}

void YamuxSession::Start() {
  // The thread keeps the session alive while it reads.
  reader_ = std::jthread([self = shared_from_this()] { self->ReadLoop(); });
}

bool YamuxSession::going_away() const {
  std::lock_guard lock(mu_);
  return local_goaway_ || remote_goaway_;
}

size_t YamuxSession::open_streams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

Status YamuxSession::SendFrame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                               std::span<const uint8_t> body) {
  if (closed_) return Fail(kErrSessionClosed);
  std::vector<uint8_t> f(12 + body.size());
  f[0] = 0;
  f[1] = type;
  f[2] = static_cast<uint8_t>(flags >> 8);
  f[3] = static_cast<uint8_t>(flags);
  PutBe32(&f[4], id);
  PutBe32(&f[8], length);
  if (!body.empty()) memcpy(f.data() + 12, body.data(), body.size());
  auto st = conn_->Write(f);
  if (!st) return Fail(Error::Wrap(st.error(), "yamux: write failed: " + st.error().message()));
  return {};
}

Expected<std::shared_ptr<YamuxStream>> YamuxSession::OpenStream() {
  std::shared_ptr<YamuxStream> s;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(kErrSessionClosed);
    if (local_goaway_ || remote_goaway_) return Fail(kErrGoAway);
    if (next_id_ > UINT32_MAX - 2) return Fail(Error("yamux: stream ids used up"));
    uint32_t id = next_id_;
    next_id_ += 2;
    s.reset(new YamuxStream(shared_from_this(), id));
    streams_[id] = s;
  }
  // Open with a window update carrying SYN and no delta, as the other stacks do.
  if (auto st = SendFrame(kWindowUpdate, kSyn, s->id(), 0); !st) {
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
    pings_[opaque] = false;
  }
  auto start = std::chrono::steady_clock::now();
  if (auto st = SendFrame(kPing, kSyn, 0, opaque); !st) return Fail(st.error());
  std::unique_lock lock(mu_);
  bool ok = ping_cv_.wait_for(lock, timeout, [&] { return pings_[opaque] || closed_; });
  bool answered = pings_[opaque];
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
  (void)SendFrame(kGoAway, 0, 0, code);
}

void YamuxSession::Close() { conn_->Close(); }

void YamuxSession::Wait() {
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

std::shared_ptr<YamuxStream> YamuxSession::Find(uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void YamuxSession::Forget(uint32_t id) {
  std::lock_guard lock(mu_);
  if (streams_.erase(id) && ((id & 1) == 1) != client_) inbound_open_--;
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
    if (auto st = conn_->ReadFull({hdr + 1, 11}); !st) {
      why = st.error();
      break;
    }
    if (auto st = HandleFrame(hdr); !st) {
      why = st.error();
      break;
    }
  }
  Finish(why);
}

void YamuxSession::Finish(const Error& why) {
  // A protocol error is told to the peer before the connection goes.
  if (why && why.message().rfind("yamux: protocol error", 0) == 0) {
    (void)SendFrame(kGoAway, 0, 0, 1);
  }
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
      if (!(s->local_fin_ && s->remote_fin_ && s->rpos_ == s->buf_.size())) {
        // Data already received stays readable when the peer finished its side.
        if (!s->remote_fin_) {
          s->reset_ = true;
          s->reset_error_ = kErrSessionClosed;
        }
      }
      s->local_fin_ = true;  // nothing more can be written
    }
    s->cv_.notify_all();
  }
  if (on_close_) on_close_(why);
}

Status YamuxSession::HandleFrame(const uint8_t hdr[12]) {
  uint8_t version = hdr[0], type = hdr[1];
  uint16_t flags = static_cast<uint16_t>(hdr[2] << 8 | hdr[3]);
  uint32_t id = Be32(hdr + 4), length = Be32(hdr + 8);
  if (version != 0) return Fail(ProtocolError(fmt::format("version {}", version)));
  switch (type) {
    case kPing:
      if (id != 0) return Fail(ProtocolError("ping on a stream"));
      if (flags & kSyn) return SendFrame(kPing, kAck, 0, length);
      if (flags & kAck) {
        std::lock_guard lock(mu_);
        if (auto it = pings_.find(length); it != pings_.end()) it->second = true;
        ping_cv_.notify_all();
      }
      return {};
    case kGoAway: {
      if (id != 0) return Fail(ProtocolError("go away on a stream"));
      {
        std::lock_guard lock(mu_);
        remote_goaway_ = true;
      }
      if (length != 0) return Fail(Error(fmt::format("yamux: peer went away with code {}", length)));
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
    if (local_goaway_ || remote_goaway_ || inbound_open_ >= kYamuxMaxInboundStreams) {
      s->reset_ = true;  // refused below with RST
    } else {
      streams_[id] = s;
      inbound_open_++;
      is_new = true;
    }
  } else {
    s = Find(id);
  }

  if (type == kData) {
    if (length > kYamuxMaxWindow) return Fail(ProtocolError("data frame over any window"));
    bool keep = false;
    if (s) {
      std::lock_guard lock(s->mu_);
      if (!s->reset_) {
        if (length > s->recv_window_) {
          return Fail(ProtocolError(fmt::format("stream {}: {} bytes over a window of {}", id,
                                                length, s->recv_window_)));
        }
        s->recv_window_ -= length;
        keep = true;
      }
    }
    // The payload is read outside the stream's lock, so its writers never wait on the network.
    std::vector<uint8_t> payload(length);
    if (auto st = conn_->ReadFull(payload); !st) return st;
    if (keep) {
      uint32_t give_back = 0;
      {
        std::lock_guard lock(s->mu_);
        if (s->read_closed_ || s->reset_) {
          // Nobody will read it: drop it and let the peer go on.
          s->recv_window_ += length;
          give_back = s->reset_ ? 0 : length;
        } else if (s->buf_.empty()) {
          s->buf_ = std::move(payload);
          s->rpos_ = 0;
        } else {
          s->buf_.insert(s->buf_.end(), payload.begin(), payload.end());
        }
      }
      if (give_back) (void)SendFrame(kWindowUpdate, 0, id, give_back);
    }
  } else if (s && !(flags & kRst)) {
    std::lock_guard lock(s->mu_);
    if (!s->reset_) {
      s->send_window_ += length;
      if (s->send_window_ > uint64_t{UINT32_MAX}) return Fail(ProtocolError("send window overflow"));
    }
  }

  if (!s) return {};  // frames for unknown or finished streams are ignored
  if ((flags & kSyn) && !is_new) return SendFrame(kWindowUpdate, kRst, id, 0);  // refused
  bool forget = false;
  {
    std::lock_guard lock(s->mu_);
    if (flags & kRst) {
      s->reset_ = true;
      s->buf_.clear();
      s->rpos_ = 0;
      forget = true;
    } else if (flags & kFin) {
      s->remote_fin_ = true;
      forget = s->local_fin_;
    }
  }
  s->cv_.notify_all();
  if (forget) Forget(id);
  if (is_new) {
    if (auto st = SendFrame(kWindowUpdate, kAck, id, 0); !st) return st;
    accept_(s);
  }
  return {};
}

}  // namespace corvex::libp2p::host
