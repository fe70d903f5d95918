// TextExchange: one JSON-RPC exchange held in memory, as the stream a server codec serves.
// Reads give the request text and then the end; writes append to the answer text. Closing
// does nothing: whoever made the exchange ends it. It carries one HTTP request body with
// its response, and one element of a batch with its answer.
//
// Thread contract: one thread reads and writes; *answer and the request's bytes must
// outlive the exchange.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "platform/rpc/stream.h"

namespace corvex::rpc::jsonrpc2 {

class TextExchange : public netrpc::Stream {
 public:
  TextExchange(std::string_view request, std::string* answer)
      : request_(request), answer_(answer) {}

  Expected<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), request_.size());
    std::memcpy(buf.data(), request_.data(), n);
    request_.remove_prefix(n);
    return n;
  }
  Status Write(std::span<const uint8_t> data) override {
    answer_->append(reinterpret_cast<const char*>(data.data()), data.size());
    written_ = true;
    return {};
  }
  void Close() override {}

  // Whether anything was written (a notification is answered by nothing).
  bool written() const { return written_; }

 private:
  std::string_view request_;
  std::string* answer_;
  bool written_ = false;
};

}  // namespace corvex::rpc::jsonrpc2
