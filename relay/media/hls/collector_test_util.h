// Test harness around a Source: collects the segments it hands out, the log lines it
// writes and its close call, and lets a test wait for each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay/media/hls/source.h"

namespace corvex::relay::media::hls::testutil {

class Collector {
 public:
  std::shared_ptr<Source> Start(const std::string& key = "live/abc") {
    av::Info info{key, "rtmp://127.0.0.1/" + key, "uid-1", false};
    return Source::NewSource(
        info,
        [this](TSItem item) {
          std::lock_guard<std::mutex> l(mu_);
          items_.push_back(std::move(item));
          cv_.notify_all();
        },
        [this] {
          std::lock_guard<std::mutex> l(mu_);
          closes_++;
          itemsAtClose_ = items_.size();
          cv_.notify_all();
        },
        [this](log::Level level, std::string_view line) {
          std::lock_guard<std::mutex> l(mu_);
          logs_.emplace_back(level, std::string(line));
          cv_.notify_all();
        });
  }

  // Waits until `pred` holds (under the lock) or 20 s pass.
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return pred(*this); });
  }
  bool WaitItems(size_t n) {
    return WaitFor([n](Collector& c) { return c.items_.size() >= n; });
  }
  bool WaitCloses(int n) {
    return WaitFor([n](Collector& c) { return c.closes_ >= n; });
  }
  size_t CountLogs(const std::string& line) {
    size_t n = 0;
    for (auto& l : logs_) n += l.second == line;
    return n;
  }
  // Waits until the line has been logged `n` times.
  bool WaitLog(const std::string& line, size_t n = 1) {
    return WaitFor([&](Collector& c) { return c.CountLogs(line) >= n; });
  }

  std::vector<TSItem> Items() {
    std::lock_guard<std::mutex> l(mu_);
    return items_;
  }
  int Closes() {
    std::lock_guard<std::mutex> l(mu_);
    return closes_;
  }
  // How many segments had been handed out when onClose ran.
  size_t ItemsAtClose() {
    std::lock_guard<std::mutex> l(mu_);
    return itemsAtClose_;
  }
  size_t Logged(const std::string& line) {
    std::lock_guard<std::mutex> l(mu_);
    return CountLogs(line);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TSItem> items_;
  std::vector<std::pair<log::Level, std::string>> logs_;
  int closes_ = 0;
  size_t itemsAtClose_ = 0;
};

}  // namespace corvex::relay::media::hls::testutil
