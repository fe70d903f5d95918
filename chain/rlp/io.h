// The byte sources and sinks of the codec.
//
// Writer: where Encode puts its output (an encoding buffer, a socket, a file).
// Reader: where a Stream reads from. A ByteReader also offers single-byte reads; a
// Stream uses one directly and so takes exactly the bytes of the items it reads, which
// lets one connection reader serve many streams in turn. Any other Reader is wrapped in
// a 4096-byte BufferedReader, which may read ahead of the item.
//
// Thread safety: none of these is safe for concurrent use; each belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/error/error.h"

namespace corvex::rlp {

class EncBuf;
class ByteReader;
class BytesReader;

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `b` or fails.
  virtual Status Write(std::span<const uint8_t> b) = 0;
  // The encoding buffer behind this writer, when it is one (see Encode).
  virtual EncBuf* AsEncBuf() { return nullptr; }
};

// A Writer that appends to a byte string owned by the caller.
class VectorWriter final : public Writer {
 public:
  // *out must outlive this writer.
  explicit VectorWriter(std::vector<uint8_t>* out) : out_(out) {}
  Status Write(std::span<const uint8_t> b) override {
    out_->insert(out_->end(), b.begin(), b.end());
    return {};
  }

 private:
  std::vector<uint8_t>* out_;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one and at most b.size() bytes into b; at the end of the input it
  // fails with ErrEOF. Blocks until some bytes are there.
  virtual Expected<size_t> Read(std::span<uint8_t> b) = 0;
  virtual ByteReader* AsByteReader() { return nullptr; }
  virtual BytesReader* AsBytesReader() { return nullptr; }
};

class ByteReader : public Reader {
 public:
  virtual Expected<uint8_t> ReadByte() = 0;
  ByteReader* AsByteReader() override { return this; }
};

// A reader over bytes in memory. The bytes must outlive the reader.
class BytesReader final : public ByteReader {
 public:
  explicit BytesReader(std::span<const uint8_t> b) : data_(b) {}
  Expected<size_t> Read(std::span<uint8_t> b) override;
  Expected<uint8_t> ReadByte() override;
  BytesReader* AsBytesReader() override { return this; }
  // The unread length.
  size_t Len() const { return data_.size() - pos_; }

 private:
  friend class Stream;
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Adds single-byte reads to a Reader through a buffer of `size` bytes.
class BufferedReader final : public ByteReader {
 public:
  // *r must outlive this reader.
  explicit BufferedReader(Reader* r, size_t size = 4096) : r_(r), buf_(size) {}
  Expected<size_t> Read(std::span<uint8_t> b) override;
  Expected<uint8_t> ReadByte() override;
  void Reset(Reader* r) {
    r_ = r;
    pos_ = end_ = 0;
  }

 private:
  Status Fill();
  Reader* r_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

}  // namespace corvex::rlp
