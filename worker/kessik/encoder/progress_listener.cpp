#include "worker/kessik/encoder/progress_listener.h"

#include <charconv>
#include <cstdio>

#include "chain/log/logger.h"
#include "platform/sync/context.h"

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
    if (!closing_) {
      closing_ = true;
      const auto now = net::Clock::now();
      drain_deadline_ = now + kFeedDrainWithin;
      if (!conn_) {
        // Nothing in hand, so nothing waits in line either: the encoder never connected.
        listener_->Close();
      } else if (feed_) {
        conn_->SetDeadline(drain_deadline_);
      } else {
        // A connection that has not spoken by the encoder's end never will; the one the
        // encoder made, if it waits behind it, is looked at next.
        conn_->SetDeadline(now);
      }
    }
  }
  tasks_.Wait();
  listener_->Close();
}

bool ProgressListener::Take(std::string_view chunk) {
  std::lock_guard<std::mutex> lock(mu_);
  // A sender that never stops writing never lets a read pass its deadline.
  if (closing_ && net::Clock::now() >= drain_deadline_) return true;
  if (!parser_) {
    kept_bytes_ += chunk.size();
    if (kept_bytes_ > kKeptFeedLimit) return true;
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
  std::string first;
  auto conn = AcceptSpeaking(&first);
  if (!conn) return;
  listener_->Close();  // one connection only
  ReadFeed(*conn, first);
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn_ = nullptr;
  }
  conn->Close();
}

std::unique_ptr<net::TcpConn> ProgressListener::AcceptSpeaking(std::string* first) {
  uint8_t buf[16];
  for (;;) {
    bool closing;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing = closing_;
      // Clients that keep coming back after the encoder's end get no more than the drain.
      if (closing && net::Clock::now() >= drain_deadline_) return nullptr;
    }
    Expected<std::unique_ptr<net::TcpConn>> conn = Fail(std::string("not accepted"));
    if (!closing) {
      conn = listener_->Accept();
    } else {
      // The encoder has ended: its connection, if it made one, is already in line.
      auto [ctx, cancel] = sync::WithTimeout(sync::Context(), kLastLookWithin);
      conn = listener_->Accept(ctx);
    }
    if (!conn) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!closing_) log::Standard().Errorf("accept error: {}", conn.error().message());
      return nullptr;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      conn_ = conn->get();
      feed_ = false;
      const auto now = net::Clock::now();
      conn_->SetDeadline(closing_ ? now : now + kEncoderSpeaksWithin);
    }
    auto n = (*conn)->Read(buf);
    std::lock_guard<std::mutex> lock(mu_);
    if (n && *n > 0) {
      feed_ = true;
      // The feed is read for as long as the encoder writes it; from Close on, only for
      // what is left.
      if (closing_) {
        conn_->SetDeadline(drain_deadline_);
      } else {
        conn_->SetDeadline(std::nullopt);
      }
      first->assign(reinterpret_cast<const char*>(buf), *n);
      return std::move(*conn);
    }
    // Silent, or gone without a word: not the encoder. The next one in line is taken.
    conn_ = nullptr;
    (*conn)->Close();
  }
}

void ProgressListener::ReadFeed(net::TcpConn& conn, std::string_view first) {
  if (Take(first)) return;
  uint8_t buf[16];
  for (;;) {
    auto n = conn.Read(buf);
    if (!n || *n == 0) return;
    if (Take(std::string_view(reinterpret_cast<const char*>(buf), *n))) return;
  }
}

}  // namespace corvex::worker::kessik::encoder
