// The validation pipeline of an engine: signature checks and topic validators, off the
// event loop, under bounded queues and bounded concurrency.
//
// The event loop calls Push for a message that passed admission and is not yet seen. A
// message without a signature and without validators for its topics comes straight back
// (true); any other is queued for the workers (one per logical processor), which check
// its signature, mark it seen, run the inline validators and then either hand it back
// through the owner's SendValidated or start the asynchronous validators in a task of
// their own. Every drop is traced with its reject reason.
//
// Limits: 32 queued requests (a full queue drops the message), 8192 asynchronous
// validations per engine and, per topic, 1024 concurrent calls of its validator unless the
// registration says otherwise; a validation that finds no slot is dropped, not queued.
//
// Thread safety: Push, AddValidator and RemoveValidator run on the event loop only, which
// owns the validator map; a request carries its own validator list, so workers never read
// the map. Start is called once. The destructor waits for the workers and tasks, which end
// once the owner's context has ended (a validator still running is waited for).
#pragma once

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <semaphore>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"
#include "relay/network/pubsub/message.h"
#include "relay/network/pubsub/tracer.h"

namespace corvex::relay::network::pubsub {

using ValidationResult = int;
inline constexpr ValidationResult ValidationAccept = 0;
inline constexpr ValidationResult ValidationReject = 1;
inline constexpr ValidationResult ValidationIgnore = 2;
// Internal only: no slot was free. A validator never returns it.
inline constexpr ValidationResult kValidationThrottled = -1;

// The two validator forms, called with a context, the forwarding peer and the message.
using Validator = std::function<bool(const sync::Context&, const PeerId&, const Message&)>;
using ValidatorEx =
    std::function<ValidationResult(const sync::Context&, const PeerId&, const Message&)>;

inline constexpr size_t kDefaultValidateQueueSize = 32;
inline constexpr int kDefaultValidateConcurrency = 1024;
inline constexpr int kDefaultValidateThrottle = 8192;

// What the pipeline needs of its engine.
class ValidationOwner {
 public:
  virtual ~ValidationOwner() = default;
  virtual const sync::Context& context() const = 0;
  virtual std::string MsgId(const pb::Message& m) const = 0;
  virtual bool markSeen(const std::string& id) = 0;
  // Hands an accepted message back to the event loop; waits while its queue is full and
  // drops the message once the context has ended.
  virtual void SendValidated(MessagePtr m) = 0;
  // Null when the engine has no tracer.
  virtual pubsubTracer* tracer() const = 0;
};

struct TopicVal {
  std::string topic;
  ValidatorEx validate;
  std::chrono::nanoseconds validateTimeout{0};  // 0: no deadline
  std::shared_ptr<std::counting_semaphore<>> validateThrottle;
  bool validateInline = false;

  ValidationResult validateMsg(const sync::Context& ctx, const PeerId& src,
                               const Message& msg) const;
};

struct ValidateReq {
  std::vector<std::shared_ptr<const TopicVal>> vals;
  PeerId src;
  MessagePtr msg;
};

struct AddValReq {
  std::string topic;
  // A Validator, a ValidatorEx, or a plain function of either shape.
  std::any validate;
  std::chrono::nanoseconds timeout{0};
  int throttle = 0;
  bool inline_ = false;
  std::shared_ptr<sync::Chan<Status>> resp = std::make_shared<sync::Chan<Status>>(1);
};

// An option of RegisterTopicValidator: edits the registration before it goes to the event
// loop; the first failing option fails the registration.
using ValidatorOpt = std::function<Status(AddValReq*)>;
// A deadline for each call of the validator, through the context it is given; it takes
// effect only if the validator watches that context. None unless set, or when not positive.
ValidatorOpt WithValidatorTimeout(std::chrono::nanoseconds timeout);
// At most n calls of the topic's validator at once; a message that finds none free is
// dropped as throttled. 1024 unless set, or when not positive.
ValidatorOpt WithValidatorConcurrency(int n);
// Whether the validator runs on the validation worker itself rather than in a task of its
// own (asynchronous unless set).
ValidatorOpt WithValidatorInline(bool inline_);

struct RmValReq {
  std::string topic;
  std::shared_ptr<sync::Chan<Status>> resp = std::make_shared<sync::Chan<Status>>(1);
};

class ValidationPipeline {
 public:
  // `workers` 0 means one per logical processor.
  explicit ValidationPipeline(size_t workers = 0);
  ~ValidationPipeline();
  ValidationPipeline(const ValidationPipeline&) = delete;
  ValidationPipeline& operator=(const ValidationPipeline&) = delete;

  void Start(ValidationOwner* p);
  bool Push(const PeerId& src, MessagePtr msg);
  void AddValidator(const AddValReq& req);
  void RemoveValidator(const RmValReq& req);

 private:
  std::vector<std::shared_ptr<const TopicVal>> getValidators(const pb::Message& msg) const;
  void validateWorker();
  void validate(const ValidateReq& req);
  bool validateSignature(const Message& msg);
  void doValidateTopic(const std::vector<std::shared_ptr<const TopicVal>>& vals, const PeerId& src,
                       const MessagePtr& msg, ValidationResult r);
  ValidationResult validateTopic(const std::vector<std::shared_ptr<const TopicVal>>& vals,
                                 const PeerId& src, const MessagePtr& msg);
  ValidationResult validateSingleTopic(const TopicVal& val, const PeerId& src, const Message& msg);
  void Reject(const Message& m, std::string_view reason);

  ValidationOwner* p_ = nullptr;
  std::map<std::string, std::shared_ptr<const TopicVal>> topicVals_;
  sync::Chan<ValidateReq> validateQ_{kDefaultValidateQueueSize};
  std::counting_semaphore<> validateThrottle_{kDefaultValidateThrottle};
  size_t validateWorkers_;
  // Last member: joined first, while everything the tasks use is alive.
  sync::TaskGroup tasks_;
};

}  // namespace corvex::relay::network::pubsub
