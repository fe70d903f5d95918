#include "tests/hostile/host/session.h"

#include <algorithm>
#include <vector>

#include "platform/libp2p/crypto/keys.h"
#include "platform/libp2p/host/host.h"
#include "platform/libp2p/host/multistream.h"
#include "platform/libp2p/host/yamux.h"
#include "platform/net/tcp.h"

namespace corvex::hostile::host {

namespace lh = libp2p::host;

namespace {

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void AppendHeader(std::vector<uint8_t>* out, uint8_t type, uint16_t flags, uint32_t id,
                  uint32_t length) {
  uint8_t h[12] = {0, type, static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags)};
  PutBe32(h + 4, id);
  PutBe32(h + 8, length);
  out->insert(out->end(), h, h + 12);
}

// The payload of one Data frame that fills one Noise frame.
constexpr size_t kDataPerFrame = lh::kMaxNoisePlaintext - 12;

}  // namespace

Session::~Session() {
  Close();
  reader_.Wait();
}

Expected<std::unique_ptr<Session>> Session::Open(const sync::Context& ctx, const Target& target) {
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(target.timeout);
  auto tcp = net::Dial(ctx, target.host, target.port, timeout);
  if (!tcp) return Fail(tcp.error());
  net::TcpConn* raw = tcp->get();
  raw->SetDeadline(net::Clock::now() + timeout);
  auto watch = raw->CloseOnCancel(ctx);
  if (auto p = lh::SelectOneOf(**tcp, {lh::kNoiseProtocol}); !p) return Fail(p.error());
  auto key = libp2p::crypto::PrivateKey::Generate(libp2p::crypto::KeyType::kEd25519);
  if (!key) return Fail(key.error());
  auto sc = lh::SecureConn::Handshake(std::move(*tcp), *key, true, std::nullopt);
  if (!sc) return Fail(sc.error());
  if (auto p = lh::SelectOneOf(**sc, {lh::kYamuxProtocol}); !p) return Fail(p.error());
  raw->SetDeadline(std::nullopt);
  watch.Release();
  std::unique_ptr<Session> s(new Session());
  s->conn_ = std::move(*sc);
  s->tcp_ = raw;
  // An attack whose reader gets no thread cannot see what the host does: it fails.
  if (auto st = s->reader_.Go([p = s.get()] { p->ReadLoop(); }); !st) return Fail(st.error());
  return s;
}

void Session::ReadLoop() {
  uint8_t h[12];
  std::vector<uint8_t> body;
  while (conn_->ReadFull(h)) {
    const uint8_t type = h[1];
    const uint16_t flags = static_cast<uint16_t>(h[2] << 8 | h[3]);
    const uint32_t id = Be32(h + 4), length = Be32(h + 8);
    if (type == kData) {
      body.resize(length);
      if (!conn_->ReadFull(body)) break;
    }
    if (type == kPing && (flags & kSyn)) {
      std::vector<uint8_t> pong;
      AppendHeader(&pong, kPing, kAck, 0, length);
      (void)conn_->Write(pong);
    }
    std::lock_guard lock(mu_);
    if ((flags & kRst) && reset_.insert(id).second && (id & 1)) ours_reset_++;
    if (type == kWindowUpdate && !(flags & kRst) && id != 0) {
      auto [it, fresh] = credit_.try_emplace(id, lh::kYamuxInitialWindow);
      it->second += length;
    }
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

Status Session::Frame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                      std::span<const uint8_t> body) {
  std::vector<uint8_t> out;
  AppendHeader(&out, type, flags, id, type == kData ? static_cast<uint32_t>(body.size()) : length);
  out.insert(out.end(), body.begin(), body.end());
  return conn_->Write(out);
}

Status Session::OpenStreams(uint32_t first, int count) {
  std::vector<uint8_t> out;
  out.reserve(12 * static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    AppendHeader(&out, kWindowUpdate, kSyn, first + 2 * static_cast<uint32_t>(i), 0);
  }
  return conn_->Write(out);
}

Status Session::Propose(uint32_t id, std::string_view protocol) {
  std::vector<uint8_t> payload;
  lh::AppendMultistreamMessage(&payload, lh::kMultistreamHeader);
  lh::AppendMultistreamMessage(&payload, protocol);
  {
    std::lock_guard lock(mu_);
    auto [it, fresh] = credit_.try_emplace(id, lh::kYamuxInitialWindow);
    it->second -= std::min<uint64_t>(it->second, payload.size());
  }
  return Frame(kData, 0, id, 0, payload);
}

Expected<uint64_t> Session::Fill(uint32_t id, uint64_t most) {
  static const std::vector<uint8_t> filler(kDataPerFrame, 0x5a);
  uint64_t sent = 0;
  while (sent < most) {
    size_t n;
    {
      std::lock_guard lock(mu_);
      auto [it, fresh] = credit_.try_emplace(id, lh::kYamuxInitialWindow);
      n = static_cast<size_t>(std::min<uint64_t>({it->second, most - sent, kDataPerFrame}));
      it->second -= n;
    }
    if (n == 0) break;
    if (auto st = Frame(kData, 0, id, 0, {filler.data(), n}); !st) return Fail(st.error());
    sent += n;
  }
  return sent;
}

Status Session::WriteRaw(std::span<const uint8_t> bytes) { return tcp_->Write(bytes); }

Status Session::WriteNoise(std::span<const uint8_t> plain) { return conn_->Write(plain); }

size_t Session::resets() const {
  std::lock_guard lock(mu_);
  return ours_reset_;
}

bool Session::was_reset(uint32_t id) const {
  std::lock_guard lock(mu_);
  return reset_.count(id) > 0;
}

bool Session::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Session::WaitResets(size_t n, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, bound, [&] { return ours_reset_ >= n || closed_; });
  return ours_reset_ >= n;
}

bool Session::WaitCreditOrReset(uint32_t id, uint64_t credit, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] {
    auto it = credit_.find(id);
    return reset_.count(id) > 0 || closed_ || (it != credit_.end() && it->second > credit);
  });
}

bool Session::WaitClosed(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return closed_; });
}

void Session::Close() {
  if (conn_) conn_->Close();
}

}  // namespace corvex::hostile::host
