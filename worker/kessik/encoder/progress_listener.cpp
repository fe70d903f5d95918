#include "worker/kessik/encoder/progress_listener.h"

#include <charconv>
#include <cstdio>

#include "chain/log/logger.h"

namespace corvex::worker::kessik::encoder {

Expected<std::unique_ptr<ProgressListener>> ProgressListener::Open(const std::string& port,
                                                                   double duration, Sink sink) {
  return OpenWith(port, duration, std::move(sink));
}

Expected<std::unique_ptr<ProgressListener>> ProgressListener::Open(const std::string& port,
                                                                   Sink sink) {
  return OpenWith(port, std::nullopt, std::move(sink));
}

Expected<std::unique_ptr<ProgressListener>> ProgressListener::OpenWith(
    const std::string& port, std::optional<double> duration, Sink sink) {
  uint16_t num = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), num);
  if (ec != std::errc() || end != port.data() + port.size())
    return Fail("progress listener: bad port \"" + port + "\"");
  auto listener = net::TcpListener::Listen({"127.0.0.1", num});
  if (!listener)
    return Fail(Error::Wrap(listener.error(), "progress listener: " + listener.error().message()));
  std::unique_ptr<ProgressListener> self(
      new ProgressListener(std::move(*listener), duration, std::move(sink)));
  if (auto started = self->tasks_.Go([p = self.get()] { p->Run(); }); !started) {
    return Fail(Error::Wrap(started.error(), "progress listener: " + started.error().message()));
  }
  return self;
}

ProgressListener::ProgressListener(std::unique_ptr<net::TcpListener> listener,
                                   std::optional<double> duration, Sink sink)
    : listener_(std::move(listener)),
      sink_(std::move(sink)),
      address_(listener_->addr().ToString()) {
  if (duration) parser_.emplace(*duration);
}

ProgressListener::~ProgressListener() { Close(); }

void ProgressListener::SetDuration(double duration) {
  std::lock_guard<std::mutex> lock(mu_);
  if (parser_) return;
  parser_.emplace(duration);
  for (const auto& chunk : kept_) {
    if (ParseLocked(chunk)) break;
  }
  kept_.clear();
  kept_.shrink_to_fit();
}

void ProgressListener::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  listener_->Close();
  tasks_.Wait();
}

bool ProgressListener::Take(std::string_view chunk) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!parser_) {
    kept_.emplace_back(chunk);
    return false;
  }
  return ParseLocked(chunk);
}

bool ProgressListener::ParseLocked(std::string_view chunk) {
  if (ended_) return true;
  auto step = parser_->Feed(chunk);
  if (step.print) {
    std::string line = "progress:  " + *step.print + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (step.progress) sink_(*step.progress);
  ended_ = step.end;
  return ended_;
}

void ProgressListener::Run() {
  auto conn = listener_->Accept();
  if (!conn) {
    bool closing;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing = closing_;
    }
    if (!closing) log::Standard().Errorf("accept error: {}", conn.error().message());
    return;
  }
  listener_->Close();  // one connection only
  uint8_t buf[16];
  for (;;) {
    auto n = (*conn)->Read(buf);
    if (!n || *n == 0) break;
    if (Take(std::string_view(reinterpret_cast<const char*>(buf), *n))) break;
  }
  (*conn)->Close();
}

}  // namespace corvex::worker::kessik::encoder
