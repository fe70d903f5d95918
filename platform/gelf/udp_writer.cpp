/*
 * Turns an address into a connected UDP socket, and a message into one datagram or a run of chunks
 * on it. Dial splits and resolves the address, then keeps the first endpoint that yields a socket.
 * WriteMessage compresses and passes the result to WriteCompressed, which chooses the form by
 * size; both forms leave through Send, which puts the gelf prefix on socket errors.
 */
#include "platform/gelf/udp_writer.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "platform/gelf/gzip.h"
#include "platform/net/host_port.h"
#include "platform/net/resolve.h"
#include "platform/random/random.h"

namespace corvex::gelf {

Expected<std::unique_ptr<UdpWriter>> UdpWriter::Dial(std::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return Fail(Error::Wrap(hp.error(), "gelf: " + hp.error().message()));
  auto endpoints = net::Resolve(sync::Context(), hp->first.empty() ? "localhost" : hp->first,
                                hp->second, net::Clock::now() + kResolveTimeout);
  if (!endpoints) {
    return Fail(Error::Wrap(endpoints.error(), fmt::format("gelf: cannot resolve {}: {}", address,
                                                           endpoints.error().message())));
  }
  // Holds the latest endpoint's failure for the final error; the initial text shows only if the
  // list is empty.
  std::string last = "no address";
  for (const net::Endpoint& e : *endpoints) {
    auto socket = net::UdpSocket::Connect(e);
    if (socket) return std::unique_ptr<UdpWriter>(new UdpWriter(std::move(*socket)));
    last = socket.error().message();
  }
  return Fail(Error(fmt::format("gelf: cannot make a socket for {}: {}", address, last)));
}

UdpWriter::UdpWriter(std::unique_ptr<net::UdpSocket> socket) : socket_(std::move(socket)) {}

UdpWriter::~UdpWriter() = default;

Status UdpWriter::Send(const void* data, size_t n) const {
  if (auto st = socket_->Send({static_cast<const uint8_t*>(data), n}); !st) {
    return Fail(Error::Wrap(st.error(), "gelf: " + st.error().message()));
  }
  return {};
}

Status UdpWriter::WriteMessage(std::string_view message) const {
  auto compressed = GzipFast(message);
  if (!compressed) return Fail(compressed.error());
  return WriteCompressed(*compressed);
}

Status UdpWriter::WriteCompressed(std::string_view z) const {
  if (z.size() <= kMaxDatagram) return Send(z.data(), z.size());
  // Rounds up: 1421 bytes give (1421 + 1407) / 1408 = 2 chunks, the second carrying 13 bytes.
  size_t count = (z.size() + kChunkPayload - 1) / kChunkPayload;
  if (count > kMaxChunks) {
    return Fail(
        Error(fmt::format("gelf: message needs {} chunks, more than {}", count, kMaxChunks)));
  }
  std::array<uint8_t, kMaxDatagram> datagram;
  datagram[0] = 0x1e;
  datagram[1] = 0x0f;
  // Drawn once, before the loop, because the receiver joins chunks by this shared ID.
  if (auto r = SystemRandom().Read(std::span<uint8_t>(datagram.data() + 2, 8)); !r) {
    return Fail(r.error());
  }
  datagram[11] = static_cast<uint8_t>(count);
  for (size_t i = 0; i < count; i++) {
    size_t off = i * kChunkPayload;
    size_t n = std::min(kChunkPayload, z.size() - off);
    datagram[10] = static_cast<uint8_t>(i);
    std::memcpy(datagram.data() + kChunkHeader, z.data() + off, n);
    // A failure here ends the message, though its earlier chunks have already gone out.
    if (auto r = Send(datagram.data(), kChunkHeader + n); !r) return r;
  }
  return {};
}

}  // namespace corvex::gelf
