#include "platform/http/server.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/throw_exception.hpp>
#include <exception>
#include <span>
#include <string_view>
#include <utility>

#include "platform/net/accept_loop.h"
#include "platform/net/errors.h"
#include "platform/net/loopback.h"

namespace corvex::http {

const Error kErrServerClosed("http: Server closed");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// A net::TcpConn in the shape of Beast's synchronous stream: read_some and write_some
// over buffer sequences, with the socket layer's failures as error codes. Beast takes
// the end of input as asio::error::eof.
class BeastStream {
 public:
  explicit BeastStream(net::TcpConn& conn) : conn_(conn) {}

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = conn_.Read(std::span<uint8_t>(static_cast<uint8_t*>(b.data()), b.size()));
      if (!n) {
        ec = ErrorCode(n.error());
        return 0;
      }
      if (*n == 0) ec = asio::error::eof;
      return *n;
    }
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) boost::throw_exception(boost::system::system_error(ec));
    return n;
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    size_t total = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::const_buffer b = *it;
      auto st =
          conn_.Write(std::span<const uint8_t>(static_cast<const uint8_t*>(b.data()), b.size()));
      if (!st) {
        ec = ErrorCode(st.error());
        return total;
      }
      total += b.size();
    }
    return total;
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) boost::throw_exception(boost::system::system_error(ec));
    return n;
  }

 private:
  static boost::system::error_code ErrorCode(const Error& e) {
    if (e.Is(net::kErrTimeout)) return asio::error::timed_out;
    if (e.Is(net::kErrClosed)) return asio::error::operation_aborted;
    return asio::error::connection_reset;
  }

  net::TcpConn& conn_;
};

std::optional<net::Clock::time_point> DeadlineAfter(std::chrono::seconds d) {
  if (d.count() <= 0) return std::nullopt;
  return net::Clock::now() + d;
}

// The earlier of two deadlines, either of which may be none.
std::optional<net::Clock::time_point> Earlier(std::optional<net::Clock::time_point> a,
                                              std::optional<net::Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The server's own answer to a request it will not serve; the connection closes after it.
void Refuse(net::TcpConn& conn, bhttp::status status, std::string_view body) {
  Response res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::string(body);
  (void)WriteResponse(conn, res);
}

// A request that could not be read whole: the server's own answer where the client is
// still there to read it, then the connection closes.
void AnswerReadFailure(net::TcpConn& conn, const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) {
    return Refuse(conn, bhttp::status::request_header_fields_too_large, "");
  }
  if (ec == bhttp::error::body_limit) {  // also a Content-Length past the limit
    return Refuse(conn, bhttp::status::payload_too_large, "");
  }
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == asio::error::timed_out || ec == asio::error::operation_aborted ||
      ec == asio::error::connection_reset) {
    return;  // the client went, or the server is closing the connection
  }
  Refuse(conn, bhttp::status::bad_request, "400 Bad Request");
}

}  // namespace

Status WriteResponse(net::TcpConn& conn, Response& res) {
  BeastStream s(conn);
  boost::system::error_code ec;
  if (!res.shares_body()) {
    res.prepare_payload();
    bhttp::write(s, res, ec);
    if (ec) return Fail("http: write response: " + ec.message());
    return {};
  }
  // The header as Beast writes it, then the shared bytes straight from their owner.
  const auto bytes = res.payload();
  res.prepare_payload();
  res.content_length(bytes.size());
  bhttp::response_serializer<bhttp::string_body> sr(res);
  bhttp::write_header(s, sr, ec);
  if (ec) return Fail("http: write response: " + ec.message());
  if (auto st = conn.Write(bytes); !st)
    return Fail("http: write response: " + st.error().message());
  return {};
}

struct Server::Conn {
  uint64_t id = 0;
  std::unique_ptr<net::TcpConn> conn;
  std::string ip;         // the caller's address, without the port
  bool loopback = false;  // the caller is on this machine
  bool idle = true;       // waiting for a request; guarded by Server::mu_
};

Server::Server(Handler handler, ServerOptions options)
    : handler_(std::move(handler)), options_(options) {}

Server::~Server() { Stop(); }

void Server::SetUpgradeHandler(UpgradeHandler hook) { upgrade_ = std::move(hook); }

// One request body's part of bodies_limit: what it holds past its first
// kBodyBytesUncounted bytes, given back when the request is done with.
class Server::BodyShare {
 public:
  explicit BodyShare(Server& server) : server_(server) {}
  ~BodyShare() { (void)Hold(0); }
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;

  // Takes the body to `size` bytes; false, holding what it held, when the bodies beside it
  // leave no room for that.
  bool Hold(size_t size) {
    const size_t want = size > kBodyBytesUncounted ? size - kBodyBytesUncounted : 0;
    const size_t limit = server_.options_.bodies_limit;
    std::lock_guard<std::mutex> lock(server_.mu_);
    const size_t others = server_.body_bytes_held_ - held_;
    if (want > held_ && limit > 0 && others > 0 && others + want > limit) return false;
    server_.body_bytes_held_ = others + want;
    held_ = want;
    return true;
  }

 private:
  Server& server_;
  size_t held_ = 0;
};

size_t Server::body_bytes_held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return body_bytes_held_;
}

size_t Server::open_connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.size();
}

Status Server::Serve(std::unique_ptr<net::TcpListener> listener) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed()) {
      listener->Close();
      return Fail(kErrServerClosed);
    }
    listener_ = listener.get();
  }
  // The cap holds a new client in the listen queue until an open connection closes;
  // Shutdown ends the loop by closing the listener.
  (void)net::AcceptLoop(*listener, sync::Context(),
                        [this](std::unique_ptr<net::TcpConn> accepted) {
                          auto c = std::make_shared<Conn>();
                          c->ip = accepted->remote_addr().ip;
                          c->loopback = net::IsLoopbackHost(c->ip);
                          c->conn = std::move(accepted);
                          {
                            // Either way the new connection closes as `c` goes.
                            std::lock_guard<std::mutex> lock(mu_);
                            if (closed()) return;
                            if (!Admit(c->ip, c->loopback)) {
                              refused_++;
                              return;
                            }
                            c->id = ++next_id_;
                            conns_[c->id] = c;
                          }
                          if (!tasks_.Go([this, c] { ServeConn(c); })) {
                            // No thread to serve it: the connection is dropped.
                            c->conn->Close();
                            Forget(c->id);
                          }
                        },
                        {.max_connections = options_.max_connections});
  {
    std::lock_guard<std::mutex> lock(mu_);
    listener_ = nullptr;
  }
  listener->Close();
  return Fail(kErrServerClosed);
}

void Server::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  if (listener_) listener_->Close();
  for (auto& [id, c] : conns_) {
    if (c->idle) c->conn->Close();
  }
}

void Server::Stop() {
  Shutdown();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, c] : conns_) c->conn->Close();
  }
  tasks_.Wait();
}

bool Server::Admit(const std::string& ip, bool loopback) {
  if (loopback) return true;
  if (options_.max_per_address > 0) {
    auto it = per_address_.find(ip);
    if (it != per_address_.end() && it->second >= options_.max_per_address) return false;
  }
  if (options_.max_connections > 0 && options_.loopback_reserve > 0 &&
      remote_open_ + options_.loopback_reserve >= options_.max_connections) {
    return false;
  }
  per_address_[ip]++;
  remote_open_++;
  return true;
}

void Server::Forget(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  if (!it->second->loopback) {
    auto a = per_address_.find(it->second->ip);
    if (a != per_address_.end() && --a->second == 0) per_address_.erase(a);
    remote_open_--;
  }
  conns_.erase(it);
}

void Server::ServeConn(std::shared_ptr<Conn> c) {
  struct Release {
    Server* self;
    Conn* c;
    ~Release() {
      c->conn->Close();
      self->Forget(c->id);
    }
  } release{this, c.get()};

  net::TcpConn& conn = *c->conn;
  BeastStream stream(conn);
  beast::flat_buffer buf;
  const size_t body_limit = !c->loopback && options_.remote_body_limit > 0
                                ? options_.remote_body_limit
                                : options_.body_limit;

  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed()) return;
      c->idle = true;
    }
    conn.SetReadDeadline(DeadlineAfter(options_.idle_timeout));
    BodyShare share(*this);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(options_.header_limit));
    parser.body_limit(body_limit);
    boost::system::error_code ec;

    // The first byte of a request makes the connection busy, so that Shutdown leaves it
    // to finish.
    if (buf.size() == 0) {
      auto n = stream.read_some(buf.prepare(4096), ec);
      if (ec) return;
      buf.commit(n);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      c->idle = false;
    }
    // The deadlines run from the first byte and hold however slowly the rest trickles in.
    const auto request_deadline = DeadlineAfter(options_.read_timeout);
    conn.SetReadDeadline(Earlier(request_deadline, DeadlineAfter(options_.header_timeout)));
    bhttp::read_header(stream, buf, parser, ec);
    if (ec) return AnswerReadFailure(conn, ec);
    conn.SetReadDeadline(request_deadline);
    if (parser.get()[bhttp::field::expect] == "100-continue" && parser.get().version() >= 11) {
      Response cont{bhttp::status::continue_, 11};
      BeastStream s(conn);
      bhttp::response_serializer<bhttp::string_body> sr(cont);
      bhttp::write_header(s, sr, ec);
      if (ec) return;
    }
    // The body is read as it comes, its share of bodies_limit taken as it grows and held
    // until the request has been served.
    while (!parser.is_done()) {
      bhttp::read_some(stream, buf, parser, ec);
      if (ec) return AnswerReadFailure(conn, ec);
      if (!share.Hold(parser.get().body().size())) {
        return Refuse(conn, bhttp::status::service_unavailable, "503 Service Unavailable");
      }
    }
    conn.SetReadDeadline(std::nullopt);
    RequestInfo info;
    info.remote_address = conn.RemoteAddr();
    info.request = std::make_shared<const Request>(parser.release());
    const Request& req = *info.request;

    if (upgrade_ && beast::websocket::is_upgrade(req)) {
      auto data = buf.data();
      Upgrade up{req, info, conn, std::string(static_cast<const char*>(data.data()), data.size())};
      bool taken = false;
      try {
        taken = upgrade_(up);
      } catch (const std::exception&) {
        return;
      }
      if (taken) return;
    }

    Response res{bhttp::status::ok, req.version()};
    try {
      handler_(res, req, info);
    } catch (const std::exception&) {
      return;  // no answer: the client sees the connection close
    }
    bool keep = req.keep_alive() && res[bhttp::field::connection] != "close" && !closed();
    // A handler's own "Connection: keep-alive" stays on a connection that is kept, though
    // HTTP/1.1 has it by default (keep_alive drops the token there).
    const bool says_keep_alive = beast::iequals(res[bhttp::field::connection], "keep-alive");
    res.version(req.version());
    res.keep_alive(keep);
    if (keep && says_keep_alive) res.set(bhttp::field::connection, "keep-alive");
    conn.SetWriteDeadline(DeadlineAfter(options_.write_timeout));
    auto written = WriteResponse(conn, res);
    conn.SetWriteDeadline(std::nullopt);
    if (!written || !keep) return;
  }
}

}  // namespace corvex::http
