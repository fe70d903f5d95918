#include "platform/libp2p/host/host.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "platform/libp2p/host/identify_pb.h"
#include "platform/libp2p/host/multistream.h"
#include "platform/libp2p/peer_record.h"

namespace corvex::libp2p::host {

namespace {
// Identify messages: the other stacks accept 8 KiB and at most 10 records per exchange.
constexpr size_t kMaxIdentifyMessage = 8192;
constexpr int kMaxIdentifyRecords = 10;
constexpr int kMaxInboundPings = 2;
}  // namespace

Host::Host(HostOptions options)
    : opts_(std::move(options)), id_(PeerId::FromPublicKey(opts_.identity.public_key())) {
  handlers_[kIdentifyProtocol] = nullptr;  // answered by the host itself
  handlers_[kIdentifyPushProtocol] = nullptr;
  handlers_[kPingProtocol] = nullptr;
}

Host::~Host() { Stop(); }

void Host::Log(const std::string& line) const {
  if (opts_.log) {
    opts_.log(line);
  } else {
    std::cerr << line << "\n";
  }
}

void Host::Spawn(std::function<void()> fn) {
  tasks_.Add(1);
  std::thread([this, fn = std::move(fn)] {
    fn();
    tasks_.Done();
  }).detach();
}

Status Host::Start() {
  std::lock_guard lock(mu_);
  if (started_) return Fail(Error("libp2p: host already started"));
  for (const auto& a : opts_.listen) {
    auto l = TcpListener::Listen(a);
    if (!l) return Fail(l.error());
    listeners_.push_back(std::move(*l));
  }
  for (auto& l : listeners_) {
    accept_threads_.emplace_back([this, p = l.get()] { AcceptLoop(p); });
  }
  started_ = true;
  return {};
}

void Host::Stop() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& l : listeners_) l->Close();
    conns = conns_;
  }
  for (auto& t : accept_threads_) t.join();
  for (auto& c : conns) c->session->Close();
  for (auto& c : conns) c->session->Wait();
  tasks_.Wait();
  std::lock_guard lock(mu_);
  conns_.clear();
}

std::vector<Multiaddr> Host::Addrs() const {
  std::lock_guard lock(mu_);
  std::vector<Multiaddr> out;
  for (const auto& l : listeners_) out.push_back(l->addr());
  return out;
}

void Host::SetStreamHandler(const std::string& protocol, StreamHandler handler) {
  {
    std::lock_guard lock(mu_);
    handlers_[protocol] = std::move(handler);
  }
  PushIdentify();
}

void Host::RemoveStreamHandler(const std::string& protocol) {
  {
    std::lock_guard lock(mu_);
    handlers_.erase(protocol);
  }
  PushIdentify();
}

std::vector<std::string> Host::Protocols() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [p, _] : handlers_) out.push_back(p);
  return out;
}

void Host::AcceptLoop(TcpListener* listener) {
  while (true) {
    auto c = listener->Accept();
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    if (!c) {
      Log("libp2p: accept failed: " + c.error().message());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // std::function needs a copyable callable: the socket rides in a shared holder.
    auto holder = std::make_shared<std::unique_ptr<TcpConn>>(std::move(*c));
    Spawn([this, holder] { UpgradeInbound(std::move(*holder)); });
  }
}

void Host::UpgradeInbound(std::unique_ptr<TcpConn> tcp) {
  std::string from = tcp->remote_addr().ToString();
  tcp->SetReadTimeout(opts_.upgrade_timeout);
  TcpConn* raw = tcp.get();
  auto proto = NegotiateInbound(*tcp, [](std::string_view p) { return p == kNoiseProtocol; });
  if (!proto) {
    Log(fmt::format("libp2p: inbound connection from {} dropped: {}", from, proto.error().message()));
    return;
  }
  auto sc = SecureConn::Handshake(std::move(tcp), opts_.identity, false, std::nullopt);
  if (!sc) {
    Log(fmt::format("libp2p: inbound connection from {} dropped: {}", from, sc.error().message()));
    return;
  }
  auto mux = NegotiateInbound(**sc, [](std::string_view p) { return p == kYamuxProtocol; });
  if (!mux) {
    Log(fmt::format("libp2p: inbound connection from {} dropped: {}", from, mux.error().message()));
    return;
  }
  raw->SetReadTimeout(std::chrono::milliseconds(0));
  if (auto st = AddConn(std::move(*sc), false); !st) {
    Log(fmt::format("libp2p: inbound connection from {} dropped: {}", from, st.error().message()));
  }
}

Expected<PeerId> Host::Connect(const Multiaddr& addr) {
  auto expected = addr.PeerIdSuffix();
  if (expected && *expected == id_) return Fail(Error("libp2p: cannot dial self"));
  if (expected && Connected(*expected)) return *expected;
  auto transport = addr.WithoutPeerIdSuffix();
  auto tcp = TcpConn::Dial(transport, opts_.dial_timeout);
  if (!tcp) return Fail(tcp.error());
  TcpConn* raw = tcp->get();
  raw->SetReadTimeout(opts_.upgrade_timeout);
  if (auto p = SelectOneOf(**tcp, {kNoiseProtocol}); !p) return Fail(p.error());
  auto sc = SecureConn::Handshake(std::move(*tcp), opts_.identity, true, expected);
  if (!sc) return Fail(sc.error());
  if (auto p = SelectOneOf(**sc, {kYamuxProtocol}); !p) return Fail(p.error());
  raw->SetReadTimeout(std::chrono::milliseconds(0));
  PeerId peer = (*sc)->remote_peer();
  peers_.AddAddrs(peer, {transport});
  if (auto st = AddConn(std::move(*sc), true); !st) return Fail(st.error());
  return peer;
}

Status Host::AddConn(std::unique_ptr<SecureConn> sc, bool outbound) {
  auto conn = std::make_shared<Conn>(sc->tcp().remote_addr());
  conn->peer = sc->remote_peer();
  conn->outbound = outbound;
  std::weak_ptr<Conn> weak = conn;
  conn->session = YamuxSession::Create(
      std::move(sc), outbound,
      [this, weak](std::shared_ptr<YamuxStream> s) {
        if (auto c = weak.lock()) {
          Spawn([this, c, s] { OnStream(c, s); });
        } else {
          s->Reset();
        }
      },
      [this, weak](const Error& why) {
        auto c = weak.lock();
        if (!c) return;
        if (why) {
          Log(fmt::format("libp2p: connection with {} at {} closed: {}", c->peer.ToString(),
                          c->remote.ToString(), why.message()));
        }
        std::lock_guard lock(mu_);
        conns_.erase(std::remove(conns_.begin(), conns_.end(), c), conns_.end());
        identified_cv_.notify_all();
      });
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      conn->session->Close();
      return Fail(Error("libp2p: host stopping"));
    }
    conns_.push_back(conn);
  }
  conn->session->Start();
  Spawn([this, conn] { RunIdentify(conn); });
  return {};
}

void Host::OnStream(std::shared_ptr<Conn> conn, std::shared_ptr<YamuxStream> s) {
  auto proto = NegotiateInbound(*s, [this](std::string_view p) {
    std::lock_guard lock(mu_);
    return handlers_.count(std::string(p)) > 0;
  });
  if (!proto) {
    s->Reset();
    return;
  }
  s->set_protocol(*proto);
  if (*proto == kIdentifyProtocol) {
    HandleIdentify(s, *conn);
  } else if (*proto == kIdentifyPushProtocol) {
    HandleIdentifyPush(s, *conn);
  } else if (*proto == kPingProtocol) {
    HandlePing(s, *conn);
  } else {
    StreamHandler h;
    {
      std::lock_guard lock(mu_);
      auto it = handlers_.find(*proto);
      if (it != handlers_.end()) h = it->second;
    }
    if (h) h(s, conn->peer);
  }
  s->Close();
}

std::vector<uint8_t> Host::IdentifyFor(const Conn& conn) {
  IdentifyMessage m;
  m.public_key = opts_.identity.public_key().Marshal();
  auto addrs = Addrs();
  for (const auto& a : addrs) m.listen_addrs.push_back(a.bytes());
  m.protocols = Protocols();
  m.observed_addr = conn.remote.bytes();
  m.protocol_version = opts_.protocol_version;
  m.agent_version = opts_.agent_version;
  PeerRecord rec;
  rec.peer_id = id_;
  rec.addresses = addrs;
  {
    // Sequence numbers must grow with every record, across restarts too: start from the clock.
    std::lock_guard lock(mu_);
    uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
    record_seq_ = std::max(record_seq_ + 1, now);
    rec.seq = record_seq_;
  }
  if (auto env = rec.Seal(opts_.identity)) m.signed_peer_record = std::move(*env);
  return m.Marshal();
}

void Host::HandleIdentify(std::shared_ptr<YamuxStream> s, const Conn& conn) {
  if (auto st = s->WriteLengthPrefixed(IdentifyFor(conn)); !st) {
    s->Reset();
    return;
  }
  (void)s->CloseWrite();
}

namespace {

// Reads identify records until the end of the stream and merges them.
Expected<IdentifyMessage> ReadIdentify(YamuxStream& s) {
  IdentifyMessage m;
  for (int i = 0; i < kMaxIdentifyRecords; i++) {
    auto rec = s.ReadLengthPrefixed(kMaxIdentifyMessage);
    if (!rec) {
      if (rec.error().Is(kErrEof) && i > 0) return m;
      return Fail(rec.error());
    }
    if (auto st = m.MergeFrom(*rec); !st) return Fail(st.error());
  }
  return m;
}

}  // namespace

void Host::ProcessIdentify(const Conn& conn, std::span<const uint8_t> merged) {
  IdentifyMessage m;
  if (auto st = m.MergeFrom(merged); !st) return;
  if (!m.public_key) {
    Log("libp2p: identify from " + conn.peer.ToString() + " has no public key; ignored");
    return;
  }
  auto key = crypto::PublicKey::Unmarshal(*m.public_key);
  if (!key || !conn.peer.Matches(*key)) {
    Log("libp2p: identify from " + conn.peer.ToString() + " names another key; ignored");
    return;
  }
  PeerInfo info = peers_.Get(conn.peer).value_or(PeerInfo{});
  info.public_key = *key;
  info.protocols = m.protocols;
  if (m.agent_version) info.agent_version = *m.agent_version;
  if (m.protocol_version) info.protocol_version = *m.protocol_version;
  if (m.observed_addr) {
    if (auto a = Multiaddr::FromBytes(*m.observed_addr)) info.observed_addr = *a;
  }
  bool from_record = false;
  if (m.signed_peer_record) {
    auto rec = PeerRecord::Open(*m.signed_peer_record);
    if (rec && rec->peer_id == conn.peer) {
      if (rec->seq > info.record_seq) {
        info.record_seq = rec->seq;
        info.addrs.clear();
        for (const auto& a : rec->addresses) info.addrs.push_back(a.WithoutPeerIdSuffix());
        info.certified_addrs = true;
      }
      from_record = true;
    }
  }
  if (!from_record) {
    info.addrs.clear();
    info.certified_addrs = false;
    for (const auto& b : m.listen_addrs) {
      if (auto a = Multiaddr::FromBytes(b)) info.addrs.push_back(a->WithoutPeerIdSuffix());
    }
  }
  peers_.Update(conn.peer, std::move(info));
}

void Host::RunIdentify(std::shared_ptr<Conn> conn) {
  auto s = conn->session->OpenStream();
  if (!s) return;
  if (auto p = SelectOneOf(**s, {kIdentifyProtocol}); !p) {
    (*s)->Reset();
    return;
  }
  auto m = ReadIdentify(**s);
  (*s)->Close();
  if (!m) {
    Log("libp2p: identify of " + conn->peer.ToString() + " failed: " + m.error().message());
    return;
  }
  ProcessIdentify(*conn, m->Marshal());
  conn->identified = true;
  std::lock_guard lock(mu_);
  identified_cv_.notify_all();
}

void Host::HandleIdentifyPush(std::shared_ptr<YamuxStream> s, const Conn& conn) {
  auto m = ReadIdentify(*s);
  if (!m) {
    s->Reset();
    return;
  }
  ProcessIdentify(conn, m->Marshal());
}

void Host::HandlePing(std::shared_ptr<YamuxStream> s, Conn& conn) {
  if (conn.inbound_pings.fetch_add(1) >= kMaxInboundPings) {
    conn.inbound_pings--;
    s->Reset();
    return;
  }
  uint8_t buf[32];
  while (true) {
    auto st = s->ReadFull(buf);
    if (!st || !s->Write(buf)) break;
  }
  conn.inbound_pings--;
}

std::shared_ptr<Host::Conn> Host::ConnFor(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  for (const auto& c : conns_) {
    if (c->peer == peer && !c->session->closed() && !c->session->going_away()) return c;
  }
  return nullptr;
}

bool Host::Connected(const PeerId& peer) const { return ConnFor(peer) != nullptr; }

bool Host::WaitIdentified(const PeerId& peer, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return identified_cv_.wait_for(lock, timeout, [&] {
    for (const auto& c : conns_) {
      if (c->peer == peer && c->identified) return true;
    }
    return false;
  });
}

Expected<std::shared_ptr<YamuxStream>> Host::NewStream(const PeerId& peer,
                                                       const std::vector<std::string>& protocols) {
  auto conn = ConnFor(peer);
  if (!conn) {
    auto info = peers_.Get(peer);
    if (!info || info->addrs.empty()) return Fail(Error("libp2p: no connection to " + peer.ToString()));
    Error last;
    for (const auto& a : info->addrs) {
      auto full = Multiaddr::Parse(a.ToString() + "/p2p/" + peer.ToString());
      if (!full) continue;
      if (auto r = Connect(*full); r) break; else last = r.error();
    }
    conn = ConnFor(peer);
    if (!conn) return Fail(last ? last : Error("libp2p: cannot reach " + peer.ToString()));
  }
  auto s = conn->session->OpenStream();
  if (!s) return Fail(s.error());
  auto p = SelectOneOf(**s, protocols);
  if (!p) {
    (*s)->Reset();
    return Fail(p.error());
  }
  (*s)->set_protocol(*p);
  return *s;
}

Expected<std::chrono::nanoseconds> Host::Ping(const PeerId& peer) {
  auto s = NewStream(peer, {kPingProtocol});
  if (!s) return Fail(s.error());
  uint8_t out[32], in[32];
  RAND_bytes(out, sizeof out);
  auto start = std::chrono::steady_clock::now();
  if (auto st = (*s)->Write(out); !st) return Fail(st.error());
  if (auto st = (*s)->ReadFull(in); !st) return Fail(st.error());
  auto rtt = std::chrono::steady_clock::now() - start;
  (*s)->Close();
  if (memcmp(in, out, sizeof in) != 0) return Fail(Error("libp2p: ping echo differs"));
  return rtt;
}

void Host::PushIdentify() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    if (!started_ || stopping_) return;
    conns = conns_;
  }
  for (auto& c : conns) {
    if (!peers_.Supports(c->peer, kIdentifyPushProtocol)) continue;
    Spawn([this, c] {
      auto s = c->session->OpenStream();
      if (!s) return;
      if (!SelectOneOf(**s, {kIdentifyPushProtocol})) {
        (*s)->Reset();
        return;
      }
      (void)(*s)->WriteLengthPrefixed(IdentifyFor(*c));
      (*s)->Close();
    });
  }
}

void Host::GoAway(const PeerId& peer) {
  std::lock_guard lock(mu_);
  for (auto& c : conns_) {
    if (c->peer == peer) c->session->GoAway(0);
  }
}

void Host::Disconnect(const PeerId& peer) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      if (c->peer == peer) conns.push_back(c);
    }
  }
  for (auto& c : conns) c->session->Close();
}

}  // namespace corvex::libp2p::host
