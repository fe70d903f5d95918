#include "worker/kessik/handshake/loop.h"

#include "chain/log/logger.h"
#include "worker/kessik/client/bodies.h"

namespace corvex::worker::kessik::handshake {
namespace {

const log::Entry& LoopLog() {
  static const log::Entry entry = log::Standard().WithField("method", "Node.kvarnHandShaking");
  return entry;
}

// A job that was not run: another one was running, or it was that one.
bool Refused(const Error& err) {
  return err.Is(encoder::kErrJobRunning) || err.Is(encoder::kErrSameJobRunning);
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

Status RegistrationLoop::Start() {
  return loop_.Go([this] { Run(); });
}

void RegistrationLoop::Run() {
  auto next = sync::Clock::now() + interval_;
  while (!ctx_.Done()) {
    auto result = results_.RecvUntil(ctx_, next);
    if (ctx_.Done()) {
      // A job whose result was taken gives the encoder back; its files stay.
      if (result && !Refused(*result)) encoder_->Release();
      break;
    }
    if (result) {
      if (!OnResult(*result)) {
        // No one takes a result any more: a job still on its way to handing one over (a
        // refused one, reporting itself) gives up instead of waiting for good.
        results_.Close();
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
  LoopLog().Infof("Registering with Kvarn backend, encode Job status: {}\n", encoder_->JobStatus());
  auto r = handler_->RegisterWithCorvexVideoAPI(handler_->WorkerStatus(), encoder_->JobID(),
                                                encoder_->Progress(), ctx_);
  if (r.err) {
    LoopLog().Errorf("Kvarn backend error {}\n", r.err.message());
    return;
  }
  LoopLog().Infof("Kvarn backend resp {}\n", client::Describe(r.reply));
  if (!r.reply.Block_status.empty()) encoder_->SetBlockStatus(r.reply.Block_status);
  if (r.reply.JobID.empty()) return;
  handler_->SetWorkerStatus(kWorkerBusy);
  ++jobs_in_flight_;
  if (auto started =
          jobs_.Go([this, job = r.reply] { encoder_->EncodeVideoJob(job, &results_, ctx_); });
      !started) {
    // As a job the encoder refused, it never ran: the next registration offers the worker
    // again.
    LoopLog().Errorf("Kvarn job {} not started: {}\n", r.reply.JobID, started.error().message());
    if (--jobs_in_flight_ == 0) handler_->SetWorkerStatus(kWorkerAvailable);
  }
}

bool RegistrationLoop::OnResult(const Error& err) {
  --jobs_in_flight_;
  if (Refused(err)) {
    // It never ran: the running job keeps its files. The worker stays busy while a job of
    // the loop's own runs; a job run on request does not make it busy.
    if (jobs_in_flight_ == 0) handler_->SetWorkerStatus(kWorkerAvailable);
    return true;
  }
  handler_->SetWorkerStatus(kWorkerAvailable);
  if (err) {
    LoopLog().Errorf("Failed to encode job, status is {}, err is {}\n", encoder_->JobStatus(),
                 err.message());
    auto report = client_->PostCallKvarnReceiverWithRetry(
        client::StateReportBody(handler_->GetAddress(), encoder_->JobID(), encoder::kStatusError),
        ctx_);
    if (report.err) {
      LoopLog().Errorf("failed to update error status with Kvarn receiver for {}\n",
                   report.err.message());
      // The loop ends here; the job's files stay, and jobs asked for on request can run.
      encoder_->Release();
      return false;
    }
  } else {
    LoopLog().Info("Got a job done\n");
  }
  encoder_->CleanUp();
  return true;
}

}  // namespace corvex::worker::kessik::handshake
