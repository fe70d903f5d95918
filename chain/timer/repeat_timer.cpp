#include "chain/timer/repeat_timer.h"

namespace corvex::timer {

RepeatTimer::RepeatTimer(std::string name, sync::Duration period)
    : name_(std::move(name)), dur_(period) {
  std::lock_guard<std::mutex> lock(mtx_);
  StartLocked();
}

RepeatTimer::~RepeatTimer() { Stop(); }

void RepeatTimer::StartLocked() {
  ticker_ = std::make_unique<sync::Ticker>(dur_);
  auto [quit, cancel] = sync::WithCancel(sync::Context::Background());
  quit_ = cancel;
  sync::Ticker* ticker = ticker_.get();
  auto started = forwarder_.Go([this, ticker, quit = quit] {
    for (;;) {
      auto tick = ticker->C().Recv(quit);
      if (!tick) return;  // quit
      // Offer the tick until the owner takes it or the timer stops.
      if (!ch_.Send(quit, *tick)) return;
    }
  });
  if (!started) {
    // No thread to forward the ticks: the timer stays stopped until it is reset.
    ticker_->Stop();
    ticker_.reset();
  }
}

bool RepeatTimer::Stop() {
  std::lock_guard<std::mutex> lock(mtx_);
  if (!ticker_) return false;
  ticker_->Stop();
  // Ending the forwarder's context withdraws a tick it is offering; nothing is left
  // queued on a rendezvous channel, so there is nothing to drain.
  quit_();
  forwarder_.Wait();
  ticker_.reset();
  quit_ = nullptr;
  return true;
}

void RepeatTimer::Reset() {
  Stop();
  std::lock_guard<std::mutex> lock(mtx_);
  if (ticker_) return;  // another thread restarted it between the two steps
  StartLocked();
}

}  // namespace corvex::timer
