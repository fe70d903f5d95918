/*
 * Carries calls over one ClientCodec: Go numbers a request, enters it in pending_ and writes it,
 * while the reading thread matches each response to its entry by sequence number and finishes that
 * call. Callers and reader share pending_ and the state flags under mu_; whoever removes an entry
 * finishes its call. Where both locks are needed, send_mu_ is taken before mu_.
 */
#include "platform/rpc/client.h"

#include <vector>

namespace corvex::netrpc {

const Error ErrShutdown("connection is shut down");

Status PendingCall::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return done_; });
  return status_;
}

Status PendingCall::Wait(const sync::Context& ctx) {
  // Taking mu_ before notifying keeps a cancellation from slipping between the waiter's check and
  // its sleep, where the wake-up would be lost.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  Status out;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_ || ctx.Done(); });
    out = done_ ? status_ : Status(Fail(ctx.Err()));
  }
  ctx.RemoveOnCancel(wake);
  return out;
}

bool PendingCall::Done() const {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

void PendingCall::Finish(Status st) {
  std::lock_guard<std::mutex> lock(mu_);
  // The first result stands; a later one is dropped.
  if (done_) return;
  status_ = std::move(st);
  done_ = true;
  cv_.notify_all();
}

CodecClient::CodecClient(std::unique_ptr<ClientCodec> codec) : codec_(std::move(codec)) {
  // Without its reader the client takes no call: each fails as on a closed connection.
  if (!reader_.Go([this] { ReadLoop(); })) shutdown_ = true;
}

// Close must come first: it ends the codec's blocking read, without which the wait for the reader
// could last forever.
CodecClient::~CodecClient() {
  (void)Close();
  reader_.Wait();
}

// Failures come back through the returned call, already finished, and never as a null pointer.
std::shared_ptr<PendingCall> CodecClient::Go(const std::string& method,
                                             const nlohmann::json& params,
                                             std::shared_ptr<Value> reply) {
  auto call = std::make_shared<PendingCall>();
  call->method_ = method;
  call->reply_ = std::move(reply);

  // Held through the write so that requests leave in sequence order; mu_ is released before it, so
  // a slow write does not stop the reader from matching responses.
  std::lock_guard<std::mutex> send(send_mu_);
  uint64_t seq;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_ || shutdown_ || write_failed_) {
      call->Finish(Fail(ErrShutdown));
      return call;
    }
    seq = next_seq_++;
    // Entered before the write, since the answer may arrive before WriteRequest returns and would
    // otherwise be skipped as unknown.
    pending_[seq] = call;
  }
  Request req{method, seq};
  Status st = codec_->WriteRequest(req, params.is_null() ? nullptr : &params);
  if (!st) {
    std::shared_ptr<PendingCall> mine;
    {
      std::lock_guard<std::mutex> lock(mu_);
      write_failed_ = true;
      auto it = pending_.find(seq);
      if (it != pending_.end()) {
        mine = it->second;
        pending_.erase(it);
      }
    }
    // The reading thread may have failed it first; either way it ends now. The stream is
    // of no further use once a write broke off within a request.
    if (mine) mine->Finish(Fail(Error::OfKind(ErrShutdown, st.error().message(), st.error())));
  }
  return call;
}

Status CodecClient::Call(const std::string& method, const nlohmann::json& params, Value* reply) {
  // The caller owns the record and outlives the call: share it without ownership.
  std::shared_ptr<Value> r(reply, [](Value*) {});
  return Go(method, params, std::move(r))->Wait();
}

Status CodecClient::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return Fail(ErrShutdown);
    // Set before the codec closes, so the reader can tell this end of stream from an unexpected
    // one.
    closing_ = true;
  }
  codec_->Close();
  return {};
}

void CodecClient::ReadLoop() {
  Error failure;
  for (;;) {
    Response resp;
    Status st = codec_->ReadResponseHeader(&resp);
    if (!st) {
      failure = st.error();
      break;
    }
    std::shared_ptr<PendingCall> call;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = pending_.find(resp.seq);
      if (it != pending_.end()) {
        call = it->second;
        pending_.erase(it);
      }
    }
    if (!call) {
      // No one waits for it (its write failed): skip the body.
      if (auto b = codec_->ReadResponseBody(nullptr); !b) {
        failure = b.error();
        break;
      }
      continue;
    }
    if (!resp.error.empty()) {
      (void)codec_->ReadResponseBody(nullptr);
      call->Finish(Fail(resp.error));
      continue;
    }
    // A result that fails to decode fails this call alone; the loop goes on to the next header.
    call->Finish(codec_->ReadResponseBody(call->reply_.get()));
  }

  std::vector<std::shared_ptr<PendingCall>> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the same lock that empties pending_, so no call can be entered after the sweep and
    // wait for a reader that is gone.
    shutdown_ = true;
    if (failure.Is(ErrEndOfStream)) failure = closing_ ? ErrShutdown : ErrUnexpectedEof;
    for (auto& [seq, call] : pending_) left.push_back(call);
    pending_.clear();
  }
  for (auto& call : left) call->Finish(Fail(failure));
}

}  // namespace corvex::netrpc
