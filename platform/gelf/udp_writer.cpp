#include "platform/gelf/udp_writer.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/gelf/gzip.h"
#include "platform/random/random.h"

namespace corvex::gelf {

namespace {

struct HostPort {
  std::string host, port;
};

Expected<HostPort> SplitHostPort(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(Error(fmt::format("gelf: address {}: missing port", address)));
  }
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail(Error(fmt::format("gelf: address {}: too many colons", address)));
  }
  if (port.empty()) return Fail(Error(fmt::format("gelf: address {}: missing port", address)));
  return HostPort{std::string(host), std::string(port)};
}

}  // namespace

Expected<std::unique_ptr<UdpWriter>> UdpWriter::Dial(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc =
      getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc != 0) {
    return Fail(Error(fmt::format("gelf: cannot resolve {}: {}", address, gai_strerror(rc))));
  }
  std::string last = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    // Connecting a UDP socket only fixes the destination; nothing is sent.
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = std::strerror(errno);
      close(fd);
      continue;
    }
    freeaddrinfo(res);
    return std::unique_ptr<UdpWriter>(new UdpWriter(fd));
  }
  freeaddrinfo(res);
  return Fail(Error(fmt::format("gelf: cannot make a socket for {}: {}", address, last)));
}

UdpWriter::~UdpWriter() { close(fd_); }

Status UdpWriter::Send(const void* data, size_t n) const {
  ssize_t sent = send(fd_, data, n, 0);
  if (sent < 0) return Fail(Error(fmt::format("gelf: send: {}", std::strerror(errno))));
  if (static_cast<size_t>(sent) != n) return Fail("gelf: short send");
  return {};
}

Status UdpWriter::WriteMessage(std::string_view message) const {
  auto compressed = GzipFast(message);
  if (!compressed) return Fail(compressed.error());
  return WriteCompressed(*compressed);
}

Status UdpWriter::WriteCompressed(std::string_view z) const {
  if (z.size() <= kMaxDatagram) return Send(z.data(), z.size());
  size_t count = (z.size() + kChunkPayload - 1) / kChunkPayload;
  if (count > kMaxChunks) {
    return Fail(
        Error(fmt::format("gelf: message needs {} chunks, more than {}", count, kMaxChunks)));
  }
  std::array<uint8_t, kMaxDatagram> datagram;
  datagram[0] = 0x1e;
  datagram[1] = 0x0f;
  if (auto r = SystemRandom().Read(std::span<uint8_t>(datagram.data() + 2, 8)); !r) {
    return Fail(r.error());
  }
  datagram[11] = static_cast<uint8_t>(count);
  for (size_t i = 0; i < count; i++) {
    size_t off = i * kChunkPayload;
    size_t n = std::min(kChunkPayload, z.size() - off);
    datagram[10] = static_cast<uint8_t>(i);
    std::memcpy(datagram.data() + kChunkHeader, z.data() + off, n);
    if (auto r = Send(datagram.data(), kChunkHeader + n); !r) return r;
  }
  return {};
}

}  // namespace corvex::gelf
