/*
 * Joins two stream ends through one shared PipeState: each end reads its own buffer and appends to
 * the other's. One mutex and one condition variable serve both directions, so every change wakes
 * all waiters, and each rechecks its own condition. The state lives until both ends are gone.
 */
#include "platform/rpc/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace corvex::netrpc {

const Error ErrClosedPipe("io: read/write on closed pipe");

namespace {

// Both ends share one lock: the pipe is a test and batch tool, not a hot path.
struct PipeState {
  explicit PipeState(size_t cap) : capacity(cap) {}
  const size_t capacity;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint8_t> buf[2];  // buf[i]: bytes waiting to be read by end i
  bool closed[2] = {false, false};
};

class PipeEnd : public Stream {
 public:
  PipeEnd(std::shared_ptr<PipeState> s, int side) : s_(std::move(s)), me_(side) {}
  // Dropping an end closes it, so a peer blocked in Read or Write wakes up.
  ~PipeEnd() override { Close(); }

  Expected<size_t> Read(std::span<uint8_t> out) override {
    std::unique_lock<std::mutex> lock(s_->mu);
    auto& in = s_->buf[me_];
    s_->cv.wait(lock, [&] { return s_->closed[me_] || s_->closed[1 - me_] || !in.empty(); });
    if (s_->closed[me_]) return Fail(ErrClosedPipe);
    if (in.empty()) return 0;  // the other end closed: end of stream
    size_t n = std::min(out.size(), in.size());
    std::copy_n(in.begin(), n, out.begin());
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    s_->cv.notify_all();
    return n;
  }

  Status Write(std::span<const uint8_t> data) override {
    std::unique_lock<std::mutex> lock(s_->mu);
    auto& out = s_->buf[1 - me_];
    while (!data.empty()) {
      s_->cv.wait(lock,
                  [&] { return s_->closed[0] || s_->closed[1] || out.size() < s_->capacity; });
      // A close midway fails the whole write, though earlier pieces may already be buffered for
      // the other end.
      if (s_->closed[0] || s_->closed[1]) return Fail(ErrClosedPipe);
      // With capacity 8 and 5 bytes waiting, a 14-byte write puts in 3, then waits for room for
      // the other 11.
      size_t n = std::min(data.size(), s_->capacity - out.size());
      out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
      s_->cv.notify_all();
    }
    return {};
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->closed[me_] = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<PipeState> s_;
  const int me_;
};

}  // namespace

std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> NewPipe(size_t capacity) {
  // A capacity of 0 is raised to 1, as a writer would otherwise never find room.
  auto s = std::make_shared<PipeState>(std::max<size_t>(capacity, 1));
  return {std::make_shared<PipeEnd>(s, 0), std::make_shared<PipeEnd>(s, 1)};
}

}  // namespace corvex::netrpc
