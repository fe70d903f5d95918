/*
 * Decides whether a message goes on: signature check, duplicate check, then the validators of its
 * topics. Push collects the validators and queues a request; a worker runs validate, which
 * executes inline validators itself and hands the others to a task bounded by validateThrottle_. A
 * checked message ends in SendValidated, a duplicate report or Reject with a reason. Start must
 * come before Push, as p_ supplies the context, tracer and seen check. The topic map is used
 * without a lock here, so AddValidator, RemoveValidator and Push must not overlap.
 */
#include "relay/network/pubsub/validation.h"

#include <thread>

#include "relay/network/pubsub/duration_text.h"
#include "relay/network/pubsub/log.h"
#include "relay/network/pubsub/sign.h"

namespace corvex::relay::network::pubsub {

namespace {

using BoolFn = bool (*)(const sync::Context&, const PeerId&, const Message&);
using ResultFn = ValidationResult (*)(const sync::Context&, const PeerId&, const Message&);

// The validator in its result form, or an empty function for a value of another type.
ValidatorEx AsValidatorEx(const std::any& v) {
  // any_cast matches the exact stored type, so a lambda put straight into the any is not
  // recognised: it has to be wrapped in Validator or ValidatorEx, or be a function pointer of one
  // of the two signatures.
  if (const auto* ex = std::any_cast<ValidatorEx>(&v)) return *ex;
  if (const auto* fn = std::any_cast<ResultFn>(&v)) return *fn;
  Validator b;
  if (const auto* bv = std::any_cast<Validator>(&v)) b = *bv;
  if (const auto* fn = std::any_cast<BoolFn>(&v)) b = *fn;
  // Covers an unknown type and an empty Validator alike; AddValidator refuses the request on an
  // empty result.
  if (!b) return {};
  return [b](const sync::Context& ctx, const PeerId& src, const Message& m) {
    return b(ctx, src, m) ? ValidationAccept : ValidationReject;
  };
}

using Vals = std::vector<std::shared_ptr<const TopicVal>>;

}  // namespace

ValidationResult TopicVal::validateMsg(const sync::Context& ctx, const PeerId& src,
                                       const Message& msg) const {
  auto start = std::chrono::steady_clock::now();
  ValidationResult r;
  // The timeout ends the context but does not interrupt the call: a validator that disregards its
  // context holds this thread until it returns.
  if (validateTimeout.count() > 0) {
    auto [vctx, cancel] = sync::WithTimeout(ctx, validateTimeout);
    r = validate(vctx, src, msg);
    cancel();
  } else {
    r = validate(ctx, src, msg);
  }
  Log().Debugf("validation done; took {}", DurationText(std::chrono::steady_clock::now() - start));
  // Any other value becomes ignore, so a validator that returns kValidationThrottled is not
  // mistaken for the pipeline's own throttling.
  if (r == ValidationAccept || r == ValidationReject || r == ValidationIgnore) return r;
  Log().Warnf("Unexpected result from validator: {}; ignoring message", r);
  return ValidationIgnore;
}

ValidationPipeline::ValidationPipeline(size_t workers) : validateWorkers_(workers) {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  if (validateWorkers_ == 0) validateWorkers_ = std::max(1u, std::thread::hardware_concurrency());
}

ValidationPipeline::~ValidationPipeline() {
  tasks_.RequestStop();
  validateQ_.Close();
  // Waiting comes last because workers and tasks use this object's members until they end; closing
  // the queue first lets idle workers leave Recv.
  tasks_.Wait();
}

void ValidationPipeline::Start(ValidationOwner* p) {
  // Set before the threads start, because workers read p_ straight away.
  p_ = p;
  for (size_t i = 0; i < validateWorkers_; i++) {
    if (auto st = tasks_.Go([this] { validateWorker(); }); !st) {
      Log().Fatalf("Failed to start pubsub validation: {}", st.error());
    }
  }
}

void ValidationPipeline::Reject(const Message& m, std::string_view reason) {
  if (auto* t = p_->tracer()) t->RejectMessage(m, reason);
}

// Topics without a validator are passed over, and a topic listed twice adds its validator twice.
Vals ValidationPipeline::getValidators(const pb::Message& msg) const {
  Vals out;
  for (const auto& topic : msg.topicIDs) {
    auto it = topicVals_.find(topic);
    if (it != topicVals_.end()) out.push_back(it->second);
  }
  return out;
}

bool ValidationPipeline::Push(const PeerId& src, MessagePtr msg) {
  auto vals = getValidators(**msg);
  // True tells the caller that there is nothing to check, and markSeen and SendValidated have not
  // been run. False means the pipeline has queued or dropped the message. A signed message is
  // queued even with no validators, for the sake of its signature.
  if (vals.empty() && !(*msg)->signature) return true;
  // TrySend does not wait, so a full queue costs the message and not the caller's time. The drop
  // comes before markSeen, so this copy leaves no mark.
  if (!validateQ_.TrySend(ValidateReq{std::move(vals), src, msg})) {
    Log().Warnf("message validation throttled: queue full; dropping message from {}",
                src.ToString());
    Reject(*msg, RejectValidationQueueFull);
  }
  return false;
}

void ValidationPipeline::validateWorker() {
  while (true) {
    auto req = validateQ_.Recv(p_->context());
    if (!req) return;
    validate(*req);
  }
}

bool ValidationPipeline::validateSignature(const Message& msg) {
  auto st = verifyMessageSignature(*msg);
  if (!st) {
    Log().Debugf("signature verification error: {}", st.error().message());
    return false;
  }
  return true;
}

void ValidationPipeline::validate(const ValidateReq& req) {
  const Message& msg = *req.msg;
  // The signature is checked before markSeen: if a forged copy were marked first, the genuine
  // message with the same ID would be dropped as a duplicate.
  if (msg->signature && !validateSignature(msg)) {
    Log().Warnf("message signature validation failed; dropping message from {}",
                req.src.ToString());
    Reject(msg, RejectInvalidSignature);
    return;
  }
  // The ID is recorded before the validators run, so a copy that arrives while they work ends
  // here.
  if (!p_->markSeen(p_->MsgId(*msg))) {
    if (auto* t = p_->tracer()) t->DuplicateMessage(msg);
    return;
  }
  if (auto* t = p_->tracer()) t->ValidateMessage(msg);

  Vals inline_vals, async_vals;
  for (const auto& v : req.vals) (v->validateInline ? inline_vals : async_vals).push_back(v);

  ValidationResult result = ValidationAccept;
  // A reject ends the loop, while an ignore is kept and the loop goes on, since a later reject
  // outranks it: ignore, accept gives ignore; ignore, reject gives reject.
  for (const auto& v : inline_vals) {
    auto r = v->validateMsg(p_->context(), req.src, msg);
    if (r == ValidationReject) {
      result = ValidationReject;
      break;
    }
    if (r == ValidationIgnore) result = ValidationIgnore;
  }
  if (result == ValidationReject) {
    Log().Warnf("message validation failed; dropping message from {}", req.src.ToString());
    Reject(msg, RejectValidationFailed);
    return;
  }
  // An inline ignore does not end the matter here, because an asynchronous reject still outranks
  // it; the inline result travels with the task.
  if (!async_vals.empty()) {
    // The permit covers the whole asynchronous validation of one message. The task gives it back,
    // or the branch below does when no task started; losing one would lower the limit for good.
    if (validateThrottle_.try_acquire()) {
      if (!tasks_.Go([this, async_vals, src = req.src, m = req.msg, result] {
            doValidateTopic(async_vals, src, m, result);
            validateThrottle_.release();
          })) {
        // No thread for the validation: the message goes as a throttled one.
        validateThrottle_.release();
        Reject(msg, RejectValidationThrottled);
      }
    } else {
      Log().Warnf("message validation throttled; dropping message from {}", req.src.ToString());
      Reject(msg, RejectValidationThrottled);
    }
    return;
  }
  if (result == ValidationIgnore) {
    Reject(msg, RejectValidationIgnored);
    return;
  }
  p_->SendValidated(req.msg);
}

void ValidationPipeline::doValidateTopic(const Vals& vals, const PeerId& src, const MessagePtr& msg,
                                         ValidationResult r) {
  auto v = validateTopic(vals, src, msg);
  // An asynchronous accept yields to the inline result, so accept with an inline ignore gives
  // ignore. An inline reject cannot arrive here, because validate returns on it.
  if (v == ValidationAccept) v = r;
  switch (v) {
    case ValidationAccept:
      p_->SendValidated(msg);
      break;
    case ValidationReject:
      Log().Debugf("message validation failed; dropping message from {}", src.ToString());
      Reject(*msg, RejectValidationFailed);
      break;
    case ValidationIgnore:
      Log().Debugf("message validation punted; ignoring message from {}", src.ToString());
      Reject(*msg, RejectValidationIgnored);
      break;
    case kValidationThrottled:
      Log().Warnf("message validation throttled; ignoring message from {}", src.ToString());
      Reject(*msg, RejectValidationThrottled);
      break;
  }
}

ValidationResult ValidationPipeline::validateTopic(const Vals& vals, const PeerId& src,
                                                   const MessagePtr& msg) {
  // A lone validator runs on the current task's thread, which saves a channel and a second thread.
  if (vals.size() == 1) return validateSingleTopic(*vals[0], src, *msg);
  auto [ctx, cancel] = sync::WithCancel(p_->context());
  // Shared with the tasks: a reject returns before they finish, and they still post.
  auto results = std::make_shared<sync::Chan<ValidationResult>>(vals.size());
  for (const auto& val : vals) {
    // This permit belongs to the validator and comes on top of the message's own. Whether
    // throttled, not started or finished, each validator posts one result, so the loop below can
    // wait for vals.size() results and the channel has room for them.
    if (!val->validateThrottle->try_acquire()) {
      Log().Debugf("validation throttled for topic {}", val->topic);
      results->TrySend(kValidationThrottled);
      continue;
    }
    // The task holds its own copies and does not capture this call's locals by reference, since it
    // may outlast the call.
    if (!tasks_.Go([val, ctx = ctx, src, msg, results] {
          results->TrySend(val->validateMsg(ctx, src, *msg));
          val->validateThrottle->release();
        })) {
      // No thread for this validator: it counts as throttled.
      val->validateThrottle->release();
      results->TrySend(kValidationThrottled);
    }
  }
  ValidationResult result = ValidationAccept;
  for (size_t i = 0; i < vals.size(); i++) {
    auto r = results->Recv();
    if (!r) break;
    switch (*r) {
      // A reject settles the outcome, so the rest are told to stop through their context and their
      // results go unread.
      case ValidationReject:
        cancel();
        return ValidationReject;
      case ValidationIgnore:
        // Throttled outranks ignore in either order, and both outrank accept: ignore, throttled,
        // accept gives throttled. The loop still reads on, as a reject may follow.
        if (result != kValidationThrottled) result = ValidationIgnore;
        break;
      case kValidationThrottled:
        result = kValidationThrottled;
        break;
      default:
        break;
    }
  }
  cancel();
  return result;
}

ValidationResult ValidationPipeline::validateSingleTopic(const TopicVal& val, const PeerId& src,
                                                         const Message& msg) {
  if (!val.validateThrottle->try_acquire()) {
    Log().Debugf("validation throttled for topic {}", val.topic);
    return kValidationThrottled;
  }
  auto r = val.validateMsg(p_->context(), src, msg);
  val.validateThrottle->release();
  return r;
}

ValidatorOpt WithValidatorTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](AddValReq* req) -> Status {
    req->timeout = timeout;
    return {};
  };
}

ValidatorOpt WithValidatorConcurrency(int n) {
  return [n](AddValReq* req) -> Status {
    req->throttle = n;
    return {};
  };
}

ValidatorOpt WithValidatorInline(bool inline_) {
  return [inline_](AddValReq* req) -> Status {
    req->inline_ = inline_;
    return {};
  };
}

// Checks come before the map is touched, so a refused request leaves an existing validator as it
// was. Each path sends one answer through req.resp.
void ValidationPipeline::AddValidator(const AddValReq& req) {
  if (topicVals_.count(req.topic)) {
    req.resp->TrySend(Fail("Duplicate validator for topic " + req.topic));
    return;
  }
  auto fn = AsValidatorEx(req.validate);
  if (!fn) {
    req.resp->TrySend(Fail("Unknown validator type for topic " + req.topic +
                           "; must be an instance of Validator or ValidatorEx"));
    return;
  }
  auto val = std::make_shared<TopicVal>();
  val->topic = req.topic;
  val->validate = std::move(fn);
  // Zero or negative option values are not errors: the timeout then keeps TopicVal's default and
  // the throttle becomes kDefaultValidateConcurrency.
  if (req.timeout.count() > 0) val->validateTimeout = req.timeout;
  val->validateThrottle = std::make_shared<std::counting_semaphore<>>(
      req.throttle > 0 ? req.throttle : kDefaultValidateConcurrency);
  val->validateInline = req.inline_;
  topicVals_[req.topic] = std::move(val);
  req.resp->TrySend(Status{});
}

void ValidationPipeline::RemoveValidator(const RmValReq& req) {
  auto it = topicVals_.find(req.topic);
  if (it == topicVals_.end()) {
    req.resp->TrySend(Fail("No validator for topic " + req.topic));
    return;
  }
  // Requests already queued hold their own pointer to the validator and still run it.
  topicVals_.erase(it);
  req.resp->TrySend(Status{});
}

}  // namespace corvex::relay::network::pubsub
