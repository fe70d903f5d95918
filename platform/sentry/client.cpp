#include "platform/sentry/client.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "platform/http/client.h"

namespace corvex::sentry {

Expected<std::unique_ptr<Client>> Client::Create(Options options) {
  if (!(options.traces_sample_rate >= 0 && options.traces_sample_rate <= 1))
    return Fail(std::string("sentry: traces sample rate outside 0..1"));
  std::optional<Dsn> dsn;
  if (!options.dsn.empty()) {
    auto parsed = ParseDsn(options.dsn);
    if (!parsed) return Fail(parsed.error());
    dsn = std::move(*parsed);
  }
  return std::unique_ptr<Client>(new Client(std::move(options), std::move(dsn)));
}

Client::Client(Options options, std::optional<Dsn> dsn)
    : options_(std::move(options)), dsn_(std::move(dsn)) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) server_name_ = host;
  // Without its sender the client still takes reports; they are simply not sent.
  if (dsn_) (void)tasks_.Go([this](std::stop_token stop) { SendLoop(stop); });
}

Client::~Client() {
  tasks_.RequestStop();
  wake_.notify_all();
  tasks_.Wait();
}

std::string Client::CaptureError(const Error& err) {
  Event e;
  e.exception_type = "Error";
  e.exception_value = err.message();
  return CaptureEvent(std::move(e));
}

std::string Client::CaptureEvent(Event event) {
  if (!dsn_) return "";
  if (event.event_id.empty()) event.event_id = NewEventId();
  if (event.timestamp == std::chrono::system_clock::time_point{})
    event.timestamp = std::chrono::system_clock::now();
  if (event.server_name.empty()) event.server_name = server_name_;
  if (event.release.empty()) event.release = options_.release;
  if (event.environment.empty()) event.environment = options_.environment;
  std::string id = event.event_id;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kQueueSize) return "";
    queue_.push_back(std::move(event));
  }
  wake_.notify_all();
  return id;
}

bool Client::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [&] { return queue_.empty() && !sending_; });
}

void Client::SendLoop(std::stop_token stop) {
  // The reporter may be made before a program sets up its signal handling (which blocks
  // the signals it waits for on the threads it makes later); a process signal must never
  // be delivered to this thread, where its default action would end the process.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, stop, [&] { return !queue_.empty(); });
    if (queue_.empty()) return;  // stop requested
    Event e = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    lock.unlock();
    Send(e);
    lock.lock();
    sending_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

void Client::Send(const Event& event) {
  std::string body = EncodeEnvelope(event, *dsn_, std::chrono::system_clock::now());
  http::Headers headers = {
      {"Content-Type", "application/x-sentry-envelope"},
      {"X-Sentry-Auth", std::string("Sentry sentry_version=7, sentry_client=") + kSdkName + "/" +
                            kSdkVersion + ", sentry_key=" + dsn_->public_key},
  };
  // The result is not looked at: a report that cannot be delivered is lost.
  http::RequestOptions options;
  options.headers = std::move(headers);
  options.body = body;
  options.timeout = kSendTimeout;
  (void)http::Send("POST", dsn_->EnvelopeUrl(), options);
}

namespace {

std::mutex& GlobalMu() {
  static std::mutex mu;
  return mu;
}
Client*& GlobalClient() {
  static Client* client = nullptr;  // never destroyed: see the header
  return client;
}

}  // namespace

Status Init(Options options) {
  auto client = Client::Create(std::move(options));
  if (!client) return Fail(client.error());
  std::lock_guard lock(GlobalMu());
  GlobalClient() = client->release();  // a previous one stays alive, unreachable
  return {};
}

std::string CaptureError(const Error& err) {
  Client* c;
  {
    std::lock_guard lock(GlobalMu());
    c = GlobalClient();
  }
  return c ? c->CaptureError(err) : "";
}

bool Flush(std::chrono::milliseconds timeout) {
  Client* c;
  {
    std::lock_guard lock(GlobalMu());
    c = GlobalClient();
  }
  return c ? c->Flush(timeout) : true;
}

}  // namespace corvex::sentry
