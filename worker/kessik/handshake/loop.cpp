#include "worker/kessik/handshake/loop.h"

#include "chain/log/logger.h"
#include "worker/kessik/client/bodies.h"

namespace corvex::worker::kessik::handshake {
namespace {

const log::Entry& Log() {
  static const log::Entry entry = log::Standard().WithField("method", "Node.kvarnHandShaking");
  return entry;
}

}  // namespace

RegistrationLoop::RegistrationLoop(HandshakeHandler* handler, encoder::Encoder* encoder,
                                   const client::KvarnClient* client,
                                   std::chrono::milliseconds interval)
    : handler_(handler), encoder_(encoder), client_(client), interval_(interval) {
  std::tie(ctx_, cancel_) = sync::WithCancel(sync::Context());
}

RegistrationLoop::~RegistrationLoop() {
  cancel_();
  loop_.Wait();
  jobs_.Wait();
}

void RegistrationLoop::Start() {
  loop_.Go([this] { Run(); });
}

void RegistrationLoop::Run() {
  auto next = sync::Clock::now() + interval_;
  while (!ctx_.Done()) {
    auto result = results_.RecvUntil(ctx_, next);
    if (ctx_.Done()) break;
    if (result) {
      if (!OnResult(*result)) {
        ended_ = true;
        return;
      }
      continue;
    }
    OnTick();
    // A tick missed while the last one was handled comes at once, as one tick only.
    next += interval_;
    if (auto now = sync::Clock::now(); next < now) next = now;
  }
}

void RegistrationLoop::OnTick() {
  Log().Infof("Registering with Kvarn backend, encode Job status: {}\n", encoder_->JobStatus());
  auto r = handler_->RegisterWithCorvexVideoAPI(handler_->WorkerStatus(), encoder_->JobID(),
                                                encoder_->Progress(), ctx_);
  if (r.err) {
    Log().Errorf("Kvarn backend error {}\n", r.err.message());
    return;
  }
  Log().Infof("Kvarn backend resp {}\n", client::Describe(r.reply));
  if (!r.reply.Block_status.empty()) encoder_->SetBlockStatus(r.reply.Block_status);
  if (r.reply.JobID.empty()) return;
  handler_->SetWorkerStatus(kWorkerBusy);
  jobs_.Go([this, job = r.reply] { encoder_->EncodeVideoJob(job, &results_, ctx_); });
}

bool RegistrationLoop::OnResult(const Error& err) {
  // A refused job never ran: the running one keeps the worker busy and its files.
  if (err.Is(encoder::kErrJobRunning)) return true;
  handler_->SetWorkerStatus(kWorkerAvailable);
  if (err) {
    Log().Errorf("Failed to encode job, status is {}, err is {}\n", encoder_->JobStatus(),
                 err.message());
    auto report = client_->PostCallKvarnReceiverWithRetry(
        client::StateReportBody(handler_->GetAddress(), encoder_->JobID(), encoder::kStatusError),
        ctx_);
    if (report.err) {
      Log().Errorf("failed to update error status with Kvarn receiver for {}\n",
                   report.err.message());
      return false;
    }
  } else {
    Log().Info("Got a job done\n");
  }
  encoder_->CleanUp();
  return true;
}

}  // namespace corvex::worker::kessik::handshake
