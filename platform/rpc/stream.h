// Stream: the byte connection under an RPC codec (a socket, a websocket read as one
// continuous stream, an HTTP request body with its response, or an in-memory pipe).
//
// Thread contract: one thread may read while another writes; Close may be called from
// any thread at any time and makes blocked Read and Write calls return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/error/error.h"

namespace corvex::netrpc {

class Stream {
 public:
  virtual ~Stream() = default;

  // Blocks until at least one byte is there and copies at most buf.size() bytes.
  // Returns 0 at the end of the stream.
  virtual Expected<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all of data, or fails.
  virtual Status Write(std::span<const uint8_t> data) = 0;
  // Ends the stream. Closing twice is harmless.
  virtual void Close() = 0;

  Status Write(std::string_view text) {
    return Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
};

}  // namespace corvex::netrpc
