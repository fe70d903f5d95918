#include "platform/http/websocket_server.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace corvex::http {

namespace {

namespace bhttp = boost::beast::http;

// Frame header (RFC 6455 section 5.2): byte 0 is FIN (0x80) and the opcode (low four
// bits); byte 1 is MASK (0x80) and a 7-bit length, where 126 means a 2-byte and 127 an
// 8-byte big-endian length follows; then the 4-byte masking key when MASK is set.
enum Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

constexpr uint16_t kCloseProtocolError = 1002;
constexpr uint16_t kCloseTooBig = 1009;

class ServerWebSocket : public net::ByteStream {
 public:
  ServerWebSocket(net::ByteStream& conn, std::string buffered)
      : conn_(conn), in_(std::move(buffered)) {}
  ServerWebSocket(const ServerWebSocket&) = delete;
  ServerWebSocket& operator=(const ServerWebSocket&) = delete;

  Expected<size_t> Read(std::span<uint8_t> out) override {
    if (out.empty()) return 0;
    while (pos_ == message_.size()) {
      if (ended_) return 0;
      message_.clear();
      pos_ = 0;
      if (!NextDataFrame()) {
        ended_ = true;
        return 0;
      }
    }
    size_t n = std::min(out.size(), message_.size() - pos_);
    std::memcpy(out.data(), message_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  Status Write(std::span<const uint8_t> data) override { return SendFrame(kText, data); }
  using ByteStream::Write;

  void Close() override { conn_.Close(); }

 private:
  // Reads frames until one with data (or a whole message's last fragment) arrives.
  // False at the end of the connection, after a close frame, or on a protocol fault.
  bool NextDataFrame() {
    for (;;) {
      uint8_t h[2];
      if (!ReadExact(h, 2)) return false;
      bool fin = h[0] & 0x80;
      uint8_t op = h[0] & 0x0F;
      bool masked = h[1] & 0x80;
      uint64_t len = h[1] & 0x7F;
      if (h[0] & 0x70) return Fail(kCloseProtocolError);  // no extension was agreed
      if (len == 126) {
        uint8_t b[2];
        if (!ReadExact(b, 2)) return false;
        len = (uint64_t{b[0]} << 8) | b[1];
      } else if (len == 127) {
        uint8_t b[8];
        if (!ReadExact(b, 8)) return false;
        len = 0;
        for (uint8_t x : b) len = (len << 8) | x;
      }
      if (!masked) return Fail(kCloseProtocolError);
      bool control = op & 0x08;
      if (control && (!fin || len > 125)) return Fail(kCloseProtocolError);
      if (!control && op != kContinuation && op != kText && op != kBinary) {
        return Fail(kCloseProtocolError);
      }
      if (control && op != kClose && op != kPing && op != kPong) {
        return Fail(kCloseProtocolError);
      }
      if (!control && len > kMaxWebSocketMessage - message_.size()) return Fail(kCloseTooBig);
      uint8_t key[4];
      if (!ReadExact(key, 4)) return false;
      std::vector<uint8_t> payload(len);
      if (len && !ReadExact(payload.data(), len)) return false;
      for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];

      if (op == kClose) {
        // Echo the status code, as the protocol asks, and end.
        std::span<const uint8_t> code(payload.data(), std::min<size_t>(payload.size(), 2));
        (void)SendFrame(kClose, code);
        return false;
      }
      if (op == kPing) {
        if (!SendFrame(kPong, payload)) return false;
        continue;
      }
      if (op == kPong) continue;

      // A data frame: a new message must begin with text or binary, a fragment must
      // continue one.
      if ((op == kContinuation) != in_message_) return Fail(kCloseProtocolError);
      in_message_ = !fin;
      message_.insert(message_.end(), payload.begin(), payload.end());
      if (!message_.empty()) return true;
    }
  }

  bool ReadExact(uint8_t* out, size_t n) {
    while (n > 0) {
      if (in_pos_ < in_.size()) {
        size_t k = std::min(n, in_.size() - in_pos_);
        std::memcpy(out, in_.data() + in_pos_, k);
        in_pos_ += k;
        out += k;
        n -= k;
        continue;
      }
      in_.clear();
      in_pos_ = 0;
      auto r = conn_.Read(std::span<uint8_t>(out, n));
      if (!r || *r == 0) return false;
      out += *r;
      n -= *r;
    }
    return true;
  }

  // Sends a close frame with `code` and reports the fault as the end of the stream.
  bool Fail(uint16_t code) {
    uint8_t b[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    (void)SendFrame(kClose, b);
    conn_.Close();
    return false;
  }

  Status SendFrame(uint8_t op, std::span<const uint8_t> payload) {
    std::vector<uint8_t> frame;
    frame.reserve(payload.size() + 10);
    frame.push_back(0x80 | op);
    if (payload.size() < 126) {
      frame.push_back(static_cast<uint8_t>(payload.size()));
    } else if (payload.size() <= 0xFFFF) {
      frame.push_back(126);
      frame.push_back(static_cast<uint8_t>(payload.size() >> 8));
      frame.push_back(static_cast<uint8_t>(payload.size()));
    } else {
      frame.push_back(127);
      for (int s = 56; s >= 0; s -= 8) frame.push_back(static_cast<uint8_t>(payload.size() >> s));
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
    std::lock_guard<std::mutex> lock(write_mu_);
    return conn_.Write(frame);
  }

  net::ByteStream& conn_;
  // The reading thread alone:
  std::string in_;  // bytes read before the handshake ended, consumed first
  size_t in_pos_ = 0;
  std::vector<uint8_t> message_;
  size_t pos_ = 0;
  bool in_message_ = false;
  bool ended_ = false;

  std::mutex write_mu_;
};

}  // namespace

std::shared_ptr<net::ByteStream> ServerWebSocketStream(net::ByteStream& conn,
                                                       std::string buffered) {
  return std::make_shared<ServerWebSocket>(conn, std::move(buffered));
}

std::string WebSocketAcceptKey(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text = std::string(key) + std::string(kGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

Expected<std::shared_ptr<net::ByteStream>> AcceptWebSocket(Upgrade& up) {
  const Request& req = up.req;
  auto key = req[bhttp::field::sec_websocket_key];
  auto version = req[bhttp::field::sec_websocket_version];
  if (req.method() != bhttp::verb::get || req.version() < 11 ||
      !boost::beast::websocket::is_upgrade(req) || key.empty() || version != "13") {
    Response res{bhttp::status::bad_request, 11};
    res.set(bhttp::field::connection, "close");
    if (version != "13") res.set(bhttp::field::sec_websocket_version, "13");
    (void)WriteResponse(up.conn, res);
    return Fail("websocket: the request is no valid handshake");
  }
  // A 101 answer carries no body and so no Content-Length, which Beast's writer would add.
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      WebSocketAcceptKey(std::string(key)) + "\r\n\r\n";
  if (auto st = up.conn.Write(head); !st) return Fail(st.error());
  return ServerWebSocketStream(up.conn, std::move(up.buffered));
}

}  // namespace corvex::http
