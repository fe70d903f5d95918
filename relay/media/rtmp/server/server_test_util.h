// A Server on an ephemeral 127.0.0.1 port for tests, with its hooks and the RTMP layer's
// log lines recorded so that a test can wait on them, and ffmpeg publisher commands.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/tcp.h"
#include "relay/media/rtmp/log.h"
#include "relay/media/rtmp/server/server.h"

namespace corvex::relay::media::rtmp::server {

class ServerRig {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ServerRig(std::string name = "0x00000000000000000000000000000000000000aa") {
    log::Sink sink = [this](log::Level level, std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(log::LevelWord(level)) + ": " + std::string(line));
      cv_.notify_all();
    };
    SetLogSink(sink);
    auto l = net::TcpListener::Listen(net::Endpoint{"127.0.0.1", 0});
    EXPECT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
    server_ = std::make_unique<Server>(std::move(name), RtmpStream::NewRtmpStream(), sink);
    server_->OnRTMPAccepted([this] {
      std::lock_guard lock(mu_);
      accepted_.push_back(Clock::now());
      cv_.notify_all();
    });
    server_->OnRTMPClosed([this] {
      std::lock_guard lock(mu_);
      closed_.push_back(Clock::now());
      cv_.notify_all();
    });
    server_->OnNewTS([this](hls::TSItem item) {
      std::lock_guard lock(mu_);
      segments_.push_back(std::move(item));
      cv_.notify_all();
    });
    serve_ = std::thread([this] { serveEnd_ = server_->Serve(*listener_); });
  }
  ~ServerRig() {
    listener_->Close();
    serve_.join();
    server_.reset();
    SetLogSink({});
  }

  Server& server() { return *server_; }
  uint16_t port() const { return listener_->addr().port; }
  std::string Url(const std::string& path) const {
    return "rtmp://127.0.0.1:" + std::to_string(port()) + "/" + path;
  }

  // Waits up to `limit` for pred (called with the rig's lock held); false on time-out.
  bool WaitFor(std::chrono::seconds limit, const std::function<bool()>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, pred);
  }
  bool HasLine(const std::string& text) const {  // lock held by the caller
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  size_t CountLines(const std::string& text) const {  // lock held by the caller
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string Dump() {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

  // Guarded by the rig's lock (read them inside WaitFor's predicate or under Lock()).
  std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock(mu_); }
  std::vector<Clock::time_point> accepted_, closed_;
  std::vector<hls::TSItem> segments_;
  std::vector<std::string> lines_;

 private:
  // Recursive, so that a failing check may dump the log while holding it.
  std::recursive_mutex mu_;
  std::condition_variable_any cv_;
  std::unique_ptr<net::TcpListener> listener_;
  std::unique_ptr<Server> server_;
  std::thread serve_;
  Error serveEnd_;
};

// How ffmpeg encodes its test video: the x264 preset (empty: x264's default, whose
// look-ahead holds back the last frames of a broadcast until it ends), the frames
// between key frames, at 25 frames per second, the picture size, and a bit rate ("24M"),
// which x264 then holds with noise over the picture to spend it on (filler units would not
// do: the segmenter drops them), or, when empty, x264's own.
struct X264 {
  std::string preset = "ultrafast";
  int keyint = 25;
  std::string size = "160x120";
  std::string bitrate;
};

// ffmpeg publishing H.264 (by default a key frame every second) and AAC from its test
// sources for `seconds`, in real time, to `url`.
inline std::vector<std::string> FfmpegPublish(const std::string& url, int seconds,
                                              bool video = true, bool audio = true,
                                              const X264& x264 = {}) {
  std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re"};
  if (video) a.insert(a.end(), {"-f", "lavfi", "-i", "testsrc=size=" + x264.size + ":rate=25"});
  if (audio) a.insert(a.end(), {"-f", "lavfi", "-i", "sine=f=440:sample_rate=44100"});
  a.insert(a.end(), {"-t", std::to_string(seconds)});
  if (video && !x264.bitrate.empty()) a.insert(a.end(), {"-vf", "noise=alls=80:allf=t+u"});
  if (video) {
    const std::string k = std::to_string(x264.keyint);
    a.insert(a.end(), {"-c:v", "libx264"});
    if (!x264.preset.empty()) a.insert(a.end(), {"-preset", x264.preset});
    std::string params = "keyint=" + k + ":min-keyint=" + k + ":scenecut=0";
    if (!x264.bitrate.empty()) {
      const std::string& b = x264.bitrate;
      a.insert(a.end(), {"-b:v", b, "-minrate", b, "-maxrate", b, "-bufsize", b});
    }
    a.insert(a.end(), {"-pix_fmt", "yuv420p", "-x264-params", params});
  }
  if (audio) a.insert(a.end(), {"-c:a", "aac"});
  a.insert(a.end(), {"-f", "flv", url});
  return a;
}

}  // namespace corvex::relay::media::rtmp::server
