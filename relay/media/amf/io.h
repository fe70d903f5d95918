// The byte-level reads and writes that both AMF versions share.
//
// A Reader is a cursor over one in-memory message payload. A read asks for up to n bytes
// and gets what is left; when nothing is left it fails with the end-of-input error kErrEof
// ("EOF"). Fixed-width fields (lengths, counts, doubles) are read in full: with no byte
// left they fail with kErrEof, with some but not all left with kErrUnexpectedEof.
//
// Callers treat only the bare kErrEof, compared by identity (`err == kErrEof`), as the clean end
// of a batch; a kErrEof wrapped into another error is a failure.
//
// Thread safety: a Reader belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/eof.h"
#include "platform/error/error.h"

namespace corvex::relay::media::amf {

using corvex::kErrEof;            // "EOF"
using corvex::kErrUnexpectedEof;  // "unexpected EOF"

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }

  // One read of up to n bytes; the view stays valid as long as the payload does.
  std::span<const uint8_t> Take(size_t n) {
    size_t k = n < remaining() ? n : remaining();
    auto out = data_.subspan(pos_, k);
    pos_ += k;
    return out;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// One read of exactly n bytes (n > 0): kErrEof when nothing is left, else
// "decode read bytes failed: expected %d got %d" when fewer arrive.
Expected<std::span<const uint8_t>> ReadBytes(Reader& r, size_t n);
// One marker byte; failures are the reader's own (kErrEof).
Expected<uint8_t> ReadMarker(Reader& r);
// When check is set, reads one byte and demands `marker`:
// "decode assert marker failed: expected <decimal> got <decimal>".
Status AssertMarker(Reader& r, bool check, uint8_t marker);

// Fixed-width big-endian fields, read in full (kErrEof / kErrUnexpectedEof).
Expected<uint16_t> ReadU16(Reader& r);
Expected<uint32_t> ReadU32(Reader& r);
Expected<double> ReadDouble(Reader& r);

// An error whose text is `prefix` followed by the cause's text, wrapping the cause.
inline Error WrapText(const Error& cause, std::string_view prefix) {
  return Error::Wrap(cause, std::string(prefix) + cause.message());
}

// Appends to a growing buffer; writing into memory never fails.
void WriteByte(std::vector<uint8_t>& w, uint8_t b);
void WriteU16(std::vector<uint8_t>& w, uint16_t v);
void WriteU32(std::vector<uint8_t>& w, uint32_t v);
void WriteDouble(std::vector<uint8_t>& w, double d);
void WriteRaw(std::vector<uint8_t>& w, std::span<const uint8_t> b);

}  // namespace corvex::relay::media::amf
