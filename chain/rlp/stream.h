// Stream: a pull decoder over a Reader that yields one RLP item at a time.
//
// Sizes are checked from the header alone, before any content is read or any storage
// is made for it: an item larger than the rest of its list is ErrElemTooLarge, and at
// the top level of a limited stream one larger than the rest of the input is
// ErrValueTooLarge. On a stream without a limit a string's content is read in pieces as
// it arrives, so a peer's header alone cannot make the stream allocate its size.
//
// Typical walk over C2 01 02:
//   Stream s(&reader, limit);
//   s.List();   // 2
//   s.Uint();   // 1, then 2
//   s.ListEnd();
//
// Thread safety: a Stream belongs to one thread at a time. *r must stay live while the
// stream reads from it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "chain/rlp/errors.h"
#include "chain/rlp/io.h"

namespace corvex::rlp {

// How deep lists may nest. The decoders of self-referring types (rlp::Any, a record
// that reaches itself) recurse once per level, so without a bound a small input of
// nested list headers would exhaust the thread's stack (a level takes about 500 bytes
// of stack, more under sanitizers; secondary threads on macOS get 512 KiB). Chain records
// nest a handful of levels.
inline constexpr size_t kMaxListDepth = 256;

struct KindSize {
  rlp::Kind kind;
  uint64_t size;  // content size (0 for a Byte)
};

namespace detail {
struct StreamAccess;
}

class Stream {
 public:
  Stream() = default;
  // NewStream: a stream over r with the given input limit (see Reset).
  Stream(Reader* r, uint64_t input_limit) { Reset(r, input_limit); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Restarts on r. A limit above 0 bounds the bytes read; with 0, an in-memory reader
  // is bounded by its unread length and any other reader is unbounded.
  void Reset(Reader* r, uint64_t input_limit);

  // The kind and content size of the item ahead, reading its header if none is held.
  Expected<KindSize> Kind();
  // The content of a string or single-byte item.
  Expected<std::vector<uint8_t>> Bytes();
  // The complete encoding of the next item, header included.
  Expected<std::vector<uint8_t>> Raw();
  // An unsigned integer of up to 64 bits.
  Expected<uint64_t> Uint();
  Expected<bool> Bool();
  // Enters a list; returns its content size. Fails with ErrTooDeep beyond
  // kMaxListDepth open lists.
  Expected<uint64_t> List();
  // Leaves the innermost list, which must have been read to its end.
  Status ListEnd();
  // Decodes the next item into *val (defined in decode.h).
  template <class T>
  Status Decode(T* val);
  Status Decode(std::nullptr_t) { return Fail(detail::errDecodeIntoNil); }

 private:
  friend struct detail::StreamAccess;
  struct ListPos {
    uint64_t pos;   // content bytes read so far
    uint64_t size;  // content size
  };

  Expected<uint64_t> UintN(int maxbits);
  Expected<KindSize> ReadKind();
  Expected<uint64_t> ReadUint(size_t n);
  Status ReadFull(std::span<uint8_t> b);
  Status ReadRaw(std::span<uint8_t> b);  // no willRead accounting
  Expected<uint8_t> ReadByte();
  Status WillRead(uint64_t n);
  // Reads n content bytes into out after `offset` bytes already there.
  Status ReadContent(std::vector<uint8_t>& out, size_t offset, uint64_t n);
  void Rearm() { kind_ = -1; }

  Reader* r_ = nullptr;
  ByteReader* br_ = nullptr;
  BytesReader* mem_ = nullptr;  // fast path for input in memory
  std::unique_ptr<BufferedReader> own_;
  uint64_t remaining_ = 0;
  bool limited_ = false;
  int kind_ = -1;
  uint64_t size_ = 0;
  uint8_t byteval_ = 0;
  Error kinderr_;
  std::vector<ListPos> stack_;
};

}  // namespace corvex::rlp
