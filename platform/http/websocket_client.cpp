/*
 * Dials a websocket with blocking calls, then serves it as a byte stream from an I/O thread of its
 * own. DialWebSocket parses the URL, resolves the host, connects, does the TLS handshake for wss
 * and then the websocket handshake, and calls Run last. Until Run the dialling thread uses the
 * socket directly, and a cancelled context unblocks it by shutting the socket down. After Run,
 * Read, Write and Close post their work to the I/O thread and wait on a promise.
 */
#include "platform/http/websocket_client.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <utility>  // before Asio, whose coroutine header forgets it

#include "platform/http/url.h"
#include "platform/net/resolve.h"
#include "platform/net/tcp.h"
#include "platform/sync/task_group.h"

namespace corvex::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// The websocket over `Next` (a TCP socket, or TLS over one). The handshake runs on the
// dialling thread before the I/O thread starts; afterwards every operation is posted to
// the I/O thread and waited for.
template <class Next>
class WebSocketSession : public net::ByteStream {
 public:
  // The context comes in already made because the stream's executor, passed in `next`, has to
  // refer to it.
  template <class... Args>
  explicit WebSocketSession(std::unique_ptr<asio::io_context> ioc, Args&&... next)
      : ioc_(std::move(ioc)), ws_(std::forward<Args>(next)...) {
    ws_.read_message_max(kMaxWebSocketMessage);
  }

  // The order matters: Close needs the I/O thread still running to carry out its task, and run()
  // cannot return until the work guard is gone, so Wait has to come last.
  ~WebSocketSession() override {
    Close();
    work_.reset();
    io_.Wait();
  }

  websocket::stream<Next>& ws() { return ws_; }

  // Starts the I/O thread; the dial fails when it cannot be had.
  Status Run() {
    ws_.text(true);
    // Without the guard run() would return as soon as no operation was pending, and later posts
    // would never be carried out.
    work_.emplace(asio::make_work_guard(*ioc_));
    running_ = true;
    auto started = io_.Go([this] { ioc_->run(); });
    if (!started) {
      // Undone so that Close, called by the destructor, does not post to a context that no thread
      // runs and wait for ever.
      running_ = false;
      work_.reset();
      return Fail(Error::Wrap(started.error(), "websocket: " + started.error().message()));
    }
    return {};
  }

  Expected<size_t> Read(std::span<uint8_t> out) override {
    std::lock_guard<std::mutex> lock(read_mu_);
    if (out.empty()) return 0;
    // Bytes left over from the last message are handed out before the network is touched. A
    // 10-byte message read into a 4-byte span comes out as 4, 4 and 2 bytes; the next call waits
    // for a new message. For the same reason leftovers can still be read after Close.
    if (buf_.size() == 0) {
      if (closed_) return 0;
      std::promise<beast::error_code> done;
      // The handlers refer to locals of this call, which remain alive because the caller blocks on
      // the future until the operation has completed.
      asio::post(*ioc_, [&] {
        ws_.async_read(buf_, [&](beast::error_code ec, size_t) { done.set_value(ec); });
      });
      if (done.get_future().get()) return 0;  // closed or broken: the end of the stream
    }
    size_t n = asio::buffer_copy(asio::buffer(out.data(), out.size()), buf_.data());
    buf_.consume(n);
    return n;
  }

  Status Write(std::span<const uint8_t> data) override {
    // Beast permits one outstanding write per stream, so the lock is held until this one has
    // completed. The data is not copied, and the caller's span must hold until the return.
    std::lock_guard<std::mutex> lock(write_mu_);
    if (closed_) return Fail("websocket: use of closed connection");
    std::promise<beast::error_code> done;
    asio::post(*ioc_, [&] {
      ws_.async_write(asio::buffer(data.data(), data.size()),
                      [&](beast::error_code ec, size_t) { done.set_value(ec); });
    });
    if (auto ec = done.get_future().get()) return Fail("websocket: " + ec.message());
    return {};
  }

  // Takes neither mutex, since a blocked Read or Write holds its own while it waits. Closing the
  // socket makes their pending operations complete with an error, which wakes them. The first call
  // does the work; later ones return at once. No websocket close frame is sent.
  void Close() override {
    if (closed_.exchange(true)) return;
    // Before Run there is no thread to carry out the task, and the socket is closed when ws_ is
    // destroyed.
    if (!running_) return;
    std::promise<void> done;
    asio::post(*ioc_, [&] {
      // The error is dropped: the peer may have ended the connection already, and the socket is to
      // be closed either way.
      beast::error_code ec;
      beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws_).close(ec);
      done.set_value();
    });
    done.get_future().get();
  }

 private:
  // Declared before ws_ so that it is destroyed after it; the socket must not outlive its context.
  std::unique_ptr<asio::io_context> ioc_;
  websocket::stream<Next> ws_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  beast::flat_buffer buf_;  // the reading thread alone
  std::mutex read_mu_;
  std::mutex write_mu_;
  std::atomic<bool> closed_{false};
  bool running_ = false;  // set by Run, before the I/O task starts
  sync::TaskGroup io_;    // the I/O thread, once Run has started it
};

// Blocks on the socket directly, so it has to run before Run starts the I/O thread. The decorator
// is kept by the stream and so holds its own copy of origin.
template <class S>
Status Handshake(S& session, const Url& u, const std::string& origin) {
  beast::error_code ec;
  session.ws().set_option(websocket::stream_base::decorator(
      [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
  session.ws().handshake(u.HostHeader(), u.target, ec);
  if (ec) return Fail("websocket: handshake: " + ec.message());
  return {};
}

// Shuts the socket down when ctx is cancelled, for as long as the watch lives: a blocked
// connect or handshake then returns.
net::CancelWatch ShutDownOnCancel(tcp::socket& socket, const sync::Context& ctx) {
  // The socket must be open by now, as the descriptor is read once. It is shut down and not
  // closed, so the socket still owns the number and the system cannot hand it to another file
  // meanwhile.
  const int fd = socket.native_handle();
  auto id = ctx.OnCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
  return net::CancelWatch(ctx, id);
}

// ctx's error when it has ended (the failure was the cancel's doing), else `err`.
Error CancelledOr(const sync::Context& ctx, Error err) { return ctx.Done() ? ctx.Err() : err; }

// Connects to the first endpoint that takes the connection.
Status Connect(tcp::socket& socket, const std::vector<net::Endpoint>& endpoints, const Url& u,
               const sync::Context& ctx) {
  // Stands as the reason when the endpoint list is empty; otherwise the reason reported is the
  // last endpoint's failure.
  beast::error_code ec = asio::error::host_not_found;
  for (const net::Endpoint& e : endpoints) {
    if (ctx.Done()) return Fail(ctx.Err());
    // The socket may still be open from a failed attempt, and the next endpoint can be of the
    // other address family, which needs a newly opened one.
    if (socket.is_open()) socket.close(ec);
    const tcp::endpoint to(asio::ip::make_address(e.ip, ec), e.port);
    if (ec) continue;
    socket.open(to.protocol(), ec);
    if (ec) continue;
    // Made anew for each attempt because each open gives a new descriptor; it ends with the loop
    // pass, before the next close.
    auto watch = ShutDownOnCancel(socket, ctx);
    socket.connect(to, ec);
    if (!ec) return {};
  }
  return Fail(
      CancelledOr(ctx, Error("websocket: dial " + u.host + ":" + u.port + ": " + ec.message())));
}

}  // namespace

Expected<std::shared_ptr<net::ByteStream>> DialWebSocket(const std::string& url,
                                                         const std::string& origin,
                                                         const sync::Context& ctx) {
  auto u = ParseUrl(url);
  if (!u) return Fail(u.error());
  if (u->scheme != "ws" && u->scheme != "wss") {
    return Fail("websocket: bad scheme in \"" + url + "\"");
  }
  const uint16_t port = static_cast<uint16_t>(std::stoul(u->port));
  // With no deadline in ctx the lookup gets the latest time there is.
  auto endpoints =
      net::Resolve(ctx, u->host, port, ctx.Deadline().value_or(net::Clock::time_point::max()));
  if (!endpoints) return Fail("websocket: dial " + u->host + ": " + endpoints.error().message());
  auto ioc = std::make_unique<asio::io_context>();
  // Taken before ioc is moved into the session. The move hands over the pointer and leaves the
  // context where it is, so the executor remains valid.
  auto executor = ioc->get_executor();
  beast::error_code ec;

  if (!u->secure()) {
    auto s = std::make_shared<WebSocketSession<tcp::socket>>(std::move(ioc), executor);
    if (auto st = Connect(beast::get_lowest_layer(s->ws()), *endpoints, *u, ctx); !st) {
      return Fail(st.error());
    }
    // Covers the handshake, since the watch made in Connect has ended. It goes away on return,
    // after which ctx no longer acts on the stream.
    auto watch = ShutDownOnCancel(beast::get_lowest_layer(s->ws()), ctx);
    // A cancel appears here as an ordinary socket error, which CancelledOr replaces with the
    // context's own.
    if (auto st = Handshake(*s, *u, origin); !st) return Fail(CancelledOr(ctx, st.error()));
    if (auto st = s->Run(); !st) return Fail(st.error());
    return std::shared_ptr<net::ByteStream>(std::move(s));
  }

  static ssl::context* tls_ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);  // shared by every dial, never freed
    c->set_default_verify_paths();
    // Makes a certificate chain that does not verify fail the handshake.
    c->set_verify_mode(ssl::verify_peer);
    return c;
  }();
  using Tls = beast::ssl_stream<tcp::socket>;
  auto s = std::make_shared<WebSocketSession<Tls>>(std::move(ioc), executor, *tls_ctx);
  if (auto st = Connect(beast::get_lowest_layer(s->ws()), *endpoints, *u, ctx); !st) {
    return Fail(st.error());
  }
  auto watch = ShutDownOnCancel(beast::get_lowest_layer(s->ws()), ctx);
  auto& tls = s->ws().next_layer();
  // Has to precede the handshake: the name goes out in the first TLS message, and a server with
  // several hosts picks its certificate by it.
  if (!SSL_set_tlsext_host_name(tls.native_handle(), u->host.c_str())) {
    return Fail("websocket: cannot set the TLS server name");
  }
  // The chain check alone would accept a valid certificate issued for some other host; this also
  // compares the name.
  tls.set_verify_callback(ssl::host_name_verification(u->host));
  tls.handshake(ssl::stream_base::client, ec);
  if (ec) return Fail(CancelledOr(ctx, Error("websocket: TLS handshake: " + ec.message())));
  if (auto st = Handshake(*s, *u, origin); !st) return Fail(CancelledOr(ctx, st.error()));
  if (auto st = s->Run(); !st) return Fail(st.error());
  return std::shared_ptr<net::ByteStream>(std::move(s));
}

}  // namespace corvex::http
