// A minimal HTTP and websocket server on 127.0.0.1 for the codec's tests and benchmark:
// one thread per connection, keep-alive, and "/ws" served as one JSON-RPC stream per
// websocket connection. The suite's real RPC server shell lives elsewhere; this one
// only carries the codec onto real sockets. Test code only.
#pragma once

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>  // before Asio, whose coroutine header forgets it
#include <vector>

#include "chain/rpc/jsonrpc2/http_handler.h"
#include "chain/rpc/jsonrpc2/server_codec.h"
#include "platform/rpc/server.h"

namespace corvex::rpc::jsonrpc2::testsrv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// A websocket connection as one continuous byte stream: reads run across frames and
// each write goes out as one text frame. All socket work happens on the io thread, so
// reads and writes from different threads never touch the stream at once.
class WsStream : public netrpc::Stream {
 public:
  WsStream(websocket::stream<tcp::socket> ws, asio::io_context& ioc)
      : ws_(std::move(ws)), strand_(asio::make_strand(ioc)) {
    ws_.text(true);
  }

  Expected<size_t> Read(std::span<uint8_t> out) override {
    if (buf_.size() == 0) {
      std::promise<beast::error_code> done;
      asio::post(strand_, [&] {
        ws_.async_read(buf_, [&](beast::error_code ec, size_t) { done.set_value(ec); });
      });
      if (done.get_future().get()) return 0;  // closed or failed: the end of the stream
    }
    size_t n = asio::buffer_copy(asio::buffer(out.data(), out.size()), buf_.data());
    buf_.consume(n);
    return n;
  }

  Status Write(std::span<const uint8_t> data) override {
    std::lock_guard<std::mutex> lock(write_mu_);  // one write in flight at a time
    std::promise<beast::error_code> done;
    asio::post(strand_, [&] {
      ws_.async_write(asio::buffer(data.data(), data.size()),
                      [&](beast::error_code ec, size_t) { done.set_value(ec); });
    });
    if (auto ec = done.get_future().get()) return Fail(ec.message());
    return {};
  }

  void Close() override {
    std::promise<void> done;
    asio::post(strand_, [&] {
      beast::error_code ec;
      ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      done.set_value();
    });
    done.get_future().get();
  }

 private:
  websocket::stream<tcp::socket> ws_;
  asio::strand<asio::io_context::executor_type> strand_;
  beast::flat_buffer buf_;
  std::mutex write_mu_;
};

class TestHttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpResponse&, const std::string&)>;

  // `handler` answers plain HTTP requests; `ws_server`, when set, serves "/ws".
  explicit TestHttpServer(Handler handler, netrpc::Server* ws_server = nullptr)
      : handler_(std::move(handler)),
        ws_server_(ws_server),
        work_(asio::make_work_guard(ioc_)),
        acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    io_thread_ = std::jthread([this] { ioc_.run(); });
    accept_thread_ = std::jthread([this] { AcceptLoop(); });
  }

  ~TestHttpServer() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    accept_thread_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& s : sockets_) ::shutdown(s, SHUT_RDWR);
    }
    for (auto& t : sessions_) t.join();
    work_.reset();
    ioc_.stop();
    io_thread_.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& path = "/rpc") const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      beast::error_code ec;
      tcp::socket sock(ioc_);
      acceptor_.accept(sock, ec);
      if (ec) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      sockets_.push_back(sock.native_handle());
      sessions_.emplace_back([this, s = std::move(sock)]() mutable { Session(std::move(s)); });
    }
  }

  // Forgets a socket before it closes, so that the destructor never shuts down a
  // descriptor number that something else has been given since.
  void Forget(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(sockets_, fd);
  }

  void Session(tcp::socket sock) {
    struct Guard {
      TestHttpServer* self;
      int fd;
      ~Guard() { self->Forget(fd); }
    } guard{this, sock.native_handle()};
    beast::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    std::string remote = ep.address().to_string() + ":" + std::to_string(ep.port());
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 << 20);
      http::read(sock, buf, parser, ec);
      if (ec) return;
      HttpRequest req = parser.release();
      if (ws_server_ && websocket::is_upgrade(req) && req.target() == "/ws") {
        return ServeWebsocket(std::move(sock), req);
      }
      HttpResponse res{http::status::ok, req.version()};
      handler_(req, res, remote);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(sock, res, ec);
      if (ec || !res.keep_alive()) return;
    }
  }

  void ServeWebsocket(tcp::socket sock, const HttpRequest& req) {
    int fd = sock.native_handle();
    websocket::stream<tcp::socket> ws(std::move(sock));
    beast::error_code ec;
    ws.accept(req, ec);
    if (ec) return Forget(fd);
    auto stream = std::make_shared<WsStream>(std::move(ws), ioc_);
    ServerCodec codec(stream, ws_server_);
    ws_server_->ServeCodec(codec);
    Forget(fd);
  }

  Handler handler_;
  netrpc::Server* ws_server_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> sockets_;
  std::vector<std::jthread> sessions_;
  std::jthread io_thread_;
  std::jthread accept_thread_;
};

}  // namespace corvex::rpc::jsonrpc2::testsrv
