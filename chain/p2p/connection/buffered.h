// The buffered byte streams a connection puts around its socket:
//
//   BufReader: reads the socket through a buffer (4096 bytes by default) and hands out
//     bytes singly or in runs. It is an rlp::ByteReader, so an rlp::Stream over it takes
//     exactly the bytes of the items it decodes and the rest stay buffered for whoever
//     reads next (the peer handshake, then the encrypted handshake, then the frames).
//   BufWriter: gathers small writes and sends them to the socket when full or flushed.
//   BufConn: the byte stream of the handshakes and the frame layer: reads through a
//     BufReader, writes straight to the socket.
//
// Thread safety: a BufReader belongs to one reading thread, a BufWriter to one writing
// thread; a BufConn may be read by one thread while another writes it. The socket must
// outlive all three.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "chain/rlp/io.h"
#include "platform/net/connection.h"

namespace corvex::p2p::connection {

inline constexpr size_t kDefaultBufSize = 4096;

class BufReader final : public rlp::ByteReader {
 public:
  explicit BufReader(net::ByteStream* src, size_t size = kDefaultBufSize)
      : src_(src), buf_(&src_, size) {}
  BufReader(const BufReader&) = delete;
  BufReader& operator=(const BufReader&) = delete;

  // At least one byte; rlp::ErrEOF at the clean end of the input, the socket's error
  // otherwise.
  Expected<size_t> Read(std::span<uint8_t> b) override { return buf_.Read(b); }
  Expected<uint8_t> ReadByte() override { return buf_.ReadByte(); }
  // All of out: net::kErrEof when the input ends before the first byte,
  // net::kErrUnexpectedEof when it ends inside.
  Status ReadFull(std::span<uint8_t> out);

 private:
  // The socket as the codec's reader: the clean end is rlp::ErrEOF.
  class Source final : public rlp::Reader {
   public:
    explicit Source(net::ByteStream* s) : s_(s) {}
    Expected<size_t> Read(std::span<uint8_t> b) override;

   private:
    net::ByteStream* s_;
  };
  Source src_;
  rlp::BufferedReader buf_;
};

class BufWriter {
 public:
  explicit BufWriter(net::ByteStream* dst, size_t size = kDefaultBufSize);
  BufWriter(const BufWriter&) = delete;
  BufWriter& operator=(const BufWriter&) = delete;

  // Buffers data, sending the buffer whenever it fills; a run larger than the buffer
  // goes straight through once the buffer is empty. After a failed send the buffer keeps
  // the unsent bytes and every later call fails with the same error.
  Status Write(std::span<const uint8_t> data);
  Status Flush();
  size_t Buffered() const { return used_; }

 private:
  net::ByteStream* dst_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
  Error err_;
};

class BufConn final : public net::ByteStream {
 public:
  // *reader reads from *conn; both must outlive this stream.
  BufConn(net::Connection* conn, BufReader* reader) : conn_(conn), reader_(reader) {}

  // 0 at the clean end, as net::ByteStream says.
  Expected<size_t> Read(std::span<uint8_t> out) override;
  Status Write(std::span<const uint8_t> data) override { return conn_->Write(data); }
  using net::ByteStream::Write;
  void Close() override { conn_->Close(); }

  BufReader* reader() const { return reader_; }
  net::Connection* conn() const { return conn_; }

 private:
  net::Connection* conn_;
  BufReader* reader_;
};

}  // namespace corvex::p2p::connection
