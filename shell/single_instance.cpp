#include "shell/single_instance.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "chain/log/sample.h"
#include "platform/net/accept_loop.h"

namespace corvex::shell {
namespace {

// The reservation is written and never read, so a compiler may drop the allocation and
// every store into it (clang does at -O2), leaving a reservation that holds no memory.
// Handing the address to an empty asm statement that may read memory keeps the stores.
void KeepWritten(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

}  // namespace

void FillReservation(uint8_t* buf, size_t size, uint8_t j) {
  if (size == 0) return;  // an empty buffer may be a null pointer, which no copy may take
  uint8_t pattern[256];
  for (unsigned i = 0; i < 256; ++i) pattern[i] = static_cast<uint8_t>(i * i * j);
  std::memcpy(buf, pattern, std::min<size_t>(size, 256));
  // The bytes repeat every 256, so the part written so far is copied after itself, doubling
  // it: a few large copies instead of one per 256 bytes.
  for (size_t done = 256; done < size; done *= 2) {
    std::memcpy(buf + done, buf, std::min(done, size - done));
  }
}

bool FillReservation(uint8_t* buf, size_t size, uint8_t j, std::stop_token stop) {
  for (size_t at = 0; at < size; at += kReservationChunk) {
    if (stop.stop_requested()) return false;
    FillReservation(buf + at, std::min(kReservationChunk, size - at), j);
    KeepWritten(buf + at);
  }
  return true;
}

SingleInstanceGuard::~SingleInstanceGuard() {
  tasks_.RequestStop();
  if (listener_) listener_->Close();
  tasks_.Wait();
}

Status SingleInstanceGuard::Take() {
  auto l = net::TcpListener::Listen({"0.0.0.0", options_.port});
  if (!l) return Fail(l.error());
  listener_ = std::move(*l);
  if (auto st = tasks_.Go([this] { AcceptLoop(); }); !st) return st;
  if (options_.reserved_bytes > 0) {
    if (auto st = tasks_.Go([this](std::stop_token stop) { Reserve(stop); }); !st) return st;
  }
  return {};
}

void SingleInstanceGuard::AcceptLoop() {
  // Ends when the destructor closes the listener; a full descriptor table backs off.
  (void)net::AcceptLoop(*listener_, sync::Context(),
                        [](std::unique_ptr<net::TcpConn> c) { c->Close(); });
}

void SingleInstanceGuard::Reserve(std::stop_token stop) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[options_.reserved_bytes]);
  uint8_t j = 0;
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    if (!FillReservation(buf.get(), options_.reserved_bytes, j, stop)) return;
    passes_.fetch_add(1);
    std::unique_lock<std::mutex> lock(mu);
    if (cv.wait_for(lock, stop, std::chrono::seconds(10), [] { return false; })) return;
    // A 32-bit draw from the process-wide generator, as every random choice of the node.
    j = static_cast<uint8_t>(j + log::ReseedAndDraw(uint64_t{1} << 32) % 71);
  }
}

}  // namespace corvex::shell
