/*
 * Performs one HTTP request over a fresh TCP connection and turns the raw bytes that come back
 * into a status and a body. HttpExchange dials, writes the caller's bytes and reads until the peer
 * closes, then hands the whole buffer to ParseHttpReply, which picks the body framing from the
 * headers and calls DecodeChunked where needed. Size limits apply while reading, while decoding
 * chunks and to the finished body. Nothing is kept between calls.
 */
#include "chain/p2p/netutil/gateway_http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/http/url.h"
#include "platform/net/errors.h"
#include "platform/net/tcp.h"

namespace corvex::p2p::netutil {

namespace {

// Each round takes a hexadecimal size line, that many bytes and a closing CRLF:
// "4\r\nabcd\r\n0\r\n\r\n" gives "abcd". The zero-size chunk is the only successful end, so a body
// cut off before it fails; trailers after it are ignored.
Expected<std::string> DecodeChunked(std::string_view in) {
  std::string out;
  while (true) {
    size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) return Fail(Error("http: truncated chunked body"));
    std::string_view size_text = in.substr(0, eol);
    // Chunk extensions follow a semicolon: "1a;x=y" is read as 1a, 26 bytes.
    size_text = size_text.substr(0, size_text.find(';'));
    size_t size = 0;
    auto [p, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (ec != std::errc() || size_text.empty()) return Fail(Error("http: bad chunk size"));
    in.remove_prefix(eol + 2);
    if (size == 0) return out;
    // The comparison with the bytes left comes first, which bounds size and keeps the sum after it
    // from wrapping around on a huge value.
    if (size > in.size() || out.size() + size > kMaxGatewayReply) {
      return Fail(Error("http: bad chunk size"));
    }
    out.append(in.substr(0, size));
    in.remove_prefix(size);
    if (in.substr(0, 2) != "\r\n") return Fail(Error("http: bad chunk end"));
    in.remove_prefix(2);
  }
}

}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A colon inside the host can only mean an IPv6 literal, whose brackets keep the port apart:
// fe80::1 with port 5000 gives "[fe80::1]:5000".
std::string HttpUrl::HostHeader() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port == 80 ? h : fmt::format("{}:{}", h, port);
}

Expected<HttpUrl> ParseHttpUrl(std::string_view url) {
  auto u = http::ParseUrl(url);
  if (!u || u->scheme != "http") return Fail(Error(fmt::format("unsupported URL: {}", url)));
  unsigned v = 0;
  auto [p, ec] = std::from_chars(u->port.data(), u->port.data() + u->port.size(), v);
  // Checked while the value is still an unsigned int; narrowed first, 65616 would pass as port 80.
  if (ec != std::errc() || v == 0 || v > 65535) {
    return Fail(Error(fmt::format("bad port in URL: {}", url)));
  }
  return HttpUrl{std::move(u->host), static_cast<uint16_t>(v), std::move(u->target)};
}

Expected<HttpReply> ParseHttpReply(std::string_view raw) {
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return Fail(Error("http: malformed reply header"));
  std::string_view head = raw.substr(0, head_end);
  std::string_view body = raw.substr(head_end + 4);
  size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  // Fixed offsets for "HTTP/1.1 200": the minor version is at 7, the space at 8 and the code at 9
  // to 11, hence at least 12 characters. The reason phrase is optional.
  if (status_line.substr(0, 7) != "HTTP/1." || status_line.size() < 12 || status_line[8] != ' ') {
    return Fail(Error("http: malformed status line"));
  }
  HttpReply reply;
  auto [p, ec] = std::from_chars(status_line.data() + 9, status_line.data() + 12, reply.status);
  if (ec != std::errc() || p != status_line.data() + 12) {
    return Fail(Error("http: malformed status line"));
  }
  // The text keeps the CRLF that ends the status line, so every header name has one before it and
  // the searches below match only at the start of a line. Lower case is needed because header
  // names are case-insensitive.
  std::string headers = AsciiLower(eol == std::string_view::npos ? "" : head.substr(eol));
  // Chunked framing is tested first because it overrides a Content-Length in the same reply.
  if (headers.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    auto decoded = DecodeChunked(body);
    if (!decoded) return Fail(decoded.error());
    reply.body = std::move(*decoded);
    return reply;
  }
  if (size_t at = headers.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of the search text: CRLF plus the 15 characters of "content-length:".
    std::string_view v = std::string_view(headers).substr(at + 17);
    v = v.substr(0, v.find("\r\n"));
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    size_t n = 0;
    auto [q, ec2] = std::from_chars(v.data(), v.data() + v.size(), n);
    // Fewer bytes than announced is an error, while surplus bytes are cut off. With neither
    // header, everything up to the close is the body.
    if (ec2 != std::errc() || n > body.size()) return Fail(Error("http: truncated reply body"));
    body = body.substr(0, n);
  }
  reply.body = std::string(body);
  return reply;
}

Expected<HttpReply> HttpExchange(const HttpUrl& url, std::string_view request,
                                 std::chrono::milliseconds timeout) {
  // Taken before dialing, so connecting, writing and reading share one time budget.
  auto deadline = net::Clock::now() + timeout;
  auto conn = net::Dial(sync::Context(), url.host, url.port, timeout);
  if (!conn) return Fail(conn.error());
  (*conn)->SetDeadline(deadline);
  if (auto w = (*conn)->Write(
          std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
      !w) {
    return Fail(w.error());
  }
  std::string raw;
  uint8_t buf[4096];
  while (true) {
    auto n = (*conn)->Read(buf);
    if (!n) {
      if (n.error().Is(net::kErrEof)) break;
      return Fail(n.error());
    }
    if (*n == 0) break;
    raw.append(reinterpret_cast<const char*>(buf), *n);
    // The extra 64 KiB leaves room for headers and chunk framing around a body of the largest
    // size; the body's own limit is checked after parsing.
    if (raw.size() > kMaxGatewayReply + 64 * 1024) {
      return Fail(Error("http: gateway reply too large"));
    }
  }
  auto reply = ParseHttpReply(raw);
  if (reply && reply->body.size() > kMaxGatewayReply) {
    return Fail(Error("http: gateway reply too large"));
  }
  return reply;
}

}  // namespace corvex::p2p::netutil
