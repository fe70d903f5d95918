// A connected pair of in-memory byte streams for the transport tests: what one end
// writes, the other reads, in pieces of at most max_read bytes. Close on either end ends
// both: blocked reads return the clean end, writes fail. fail_writes makes every further
// Write fail, as a broken stream does.
//
// Thread safety: any thread may call any method.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/net/byte_stream.h"
#include "platform/net/errors.h"

namespace corvex::p2pl::transport::testutil {

struct PipeState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint8_t> toA, toB;
  bool closed = false;
};

class PipeEnd : public net::ByteStream {
 public:
  PipeEnd(std::shared_ptr<PipeState> s, bool isA, size_t maxRead)
      : s_(std::move(s)), isA_(isA), maxRead_(maxRead) {}

  Expected<size_t> Read(std::span<uint8_t> out) override {
    std::unique_lock<std::mutex> lock(s_->mu);
    auto& in = isA_ ? s_->toA : s_->toB;
    s_->cv.wait(lock, [&] { return !in.empty() || s_->closed; });
    if (in.empty()) return size_t{0};
    size_t k = std::min({out.size(), in.size(), maxRead_});
    std::copy(in.begin(), in.begin() + k, out.begin());
    in.erase(in.begin(), in.begin() + k);
    return k;
  }
  Status Write(std::span<const uint8_t> data) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->closed || failWrites) return Fail(net::kErrClosed);
    auto& out = isA_ ? s_->toB : s_->toA;
    out.insert(out.end(), data.begin(), data.end());
    writes++;
    s_->cv.notify_all();
    return {};
  }
  using ByteStream::Write;
  void Close() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }

  std::atomic<bool> failWrites{false};
  std::atomic<int> writes{0};

 private:
  std::shared_ptr<PipeState> s_;
  bool isA_;
  size_t maxRead_;
};

inline std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> Pipe(
    size_t maxRead = SIZE_MAX) {
  auto s = std::make_shared<PipeState>();
  return {std::make_shared<PipeEnd>(s, true, maxRead),
          std::make_shared<PipeEnd>(s, false, maxRead)};
}

}  // namespace corvex::p2pl::transport::testutil
