/*
 * Drives a ValidationPipeline with a stub engine and checks which messages come back and which are
 * dropped for which reason. The test thread plays the event loop: it calls Push and the
 * registration calls, while workers and tasks report through the owner's channel and recording
 * tracer. Outcomes decided on those threads are therefore awaited, deliveries with NextValidated
 * and drops with WaitFor on a line built from the message's data and the reason. Where a test
 * needs a busy worker or a taken slot, a HeldValidator keeps its caller blocked until Release.
 */
#include "relay/network/pubsub/validation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "relay/network/pubsub/pubsub_test_util.h"
#include "relay/network/pubsub/sign.h"
#include "relay/network/pubsub/time_cache.h"

namespace corvex::relay::network::pubsub {
namespace {

using namespace std::chrono_literals;
using testutil::DataOf;
using testutil::Logged;
using testutil::Msg;
using testutil::Wire;

// The engine side of the pipeline: a real seen cache, a recording tracer and the queue of
// validated messages.
class Owner : public ValidationOwner {
 public:
  Owner() : tracer_(testutil::NewPeerId(), DefaultMsgIdFn) {
    rec = std::make_shared<testutil::RecordingTracer>();
    tracer_.AddInternal(rec);
    std::tie(ctx_, cancel_) = sync::WithCancel(sync::Context());
  }
  ~Owner() override { cancel_(); }
  const sync::Context& context() const override { return ctx_; }
  std::string MsgId(const pb::Message& m) const override { return DefaultMsgIdFn(m); }
  bool markSeen(const std::string& id) override { return seen.Add(id); }
  // A failed send is ignored: once the context has ended, the contract of SendValidated is to drop
  // the message.
  void SendValidated(MessagePtr m) override { (void)validated.Send(ctx_, std::move(m)); }
  // The interface wants a mutable tracer from a const method, hence the cast.
  pubsubTracer* tracer() const override { return const_cast<pubsubTracer*>(&tracer_); }

  // The data of the next validated message, or "" after 30 s.
  std::string NextValidated() {
    // A timeout and empty data both come out as "", so messages that a test expects back need
    // non-empty data.
    auto m = validated.RecvFor(ctx_, 30s);
    return m ? DataOf(**m) : "";
  }

  TimeCache seen{TimeCacheDuration};
  // Room for 64 is more than the 33 messages the largest test delivers, so no worker has to wait
  // for the test to read.
  sync::Chan<MessagePtr> validated{64};
  std::shared_ptr<testutil::RecordingTracer> rec;

 private:
  pubsubTracer tracer_;
  sync::Context ctx_;
  sync::CancelFunc cancel_;
};

// Registers directly on the pipeline, without an engine. AddValidator must have put its answer
// into the one-slot resp channel by the time it returns, because TryRecv does not wait and its
// result is dereferenced unchecked. A throttle of 0 leaves the default of 1024.
Status Register(ValidationPipeline& v, const std::string& topic, std::any fn, bool inline_ = false,
                int throttle = 0) {
  AddValReq req;
  req.topic = topic;
  req.validate = std::move(fn);
  req.inline_ = inline_;
  req.throttle = throttle;
  v.AddValidator(req);
  return *req.resp->TryRecv();
}

ValidatorEx Returns(ValidationResult r) {
  return [r](const sync::Context&, const PeerId&, const Message&) { return r; };
}

// A validator that accepts once released, holding its caller until then.
struct HeldValidator {
  // The function captures this, so the object must outlive every call. The counter rises before
  // the wait, which lets a test see that the call is running and holds its worker or slot.
  ValidatorEx Fn() {
    return [this](const sync::Context&, const PeerId&, const Message&) {
      entered++;
      std::unique_lock lock(mu);
      // The predicate covers spurious wakeups and a Release that came first. Since released is
      // never reset, calls that start after Release pass straight through.
      cv.wait(lock, [&] { return released; });
      return ValidationAccept;
    };
  }
  void Release() {
    {
      // Setting the flag under the mutex keeps a waiter from missing the notification between
      // testing the predicate and going to sleep.
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  std::atomic<int> entered{0};

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

struct Fixture : ::testing::Test {
  Fixture() {
    testutil::DebugLogs();
    v.Start(&owner);
  }
  testutil::LogCapture log;
  Owner owner;
  // Declared after owner and so destroyed before it, which keeps the raw pointer given to Start
  // valid for the pipeline's whole life.
  ValidationPipeline v{2};
  PeerId src = testutil::NewPeerId();
  PeerId author = testutil::NewPeerId();
};

using Validation = Fixture;

TEST_F(Validation, UnsignedMessageWithoutValidatorsTakesTheFastPath) {
  EXPECT_TRUE(v.Push(src, Msg(Wire(author, 1, {"t"}, "plain"), src)));
  EXPECT_EQ(owner.seen.Size(), 0u) << "the engine marks fast-path messages itself";
}

// Shows that the signature is checked before the message is marked seen. Were the order reversed,
// the forged copy would make the genuine one a duplicate and anyone could suppress a message by
// sending a broken copy first.
TEST_F(Validation, BadSignatureIsNotMarkedSeenSoAGoodCopyStillPasses) {
  auto key = *libp2p::crypto::PrivateKey::Generate(libp2p::crypto::KeyType::kSecp256k1);
  auto id = PeerId::FromPublicKey(key.public_key());
  auto good = Wire(id, 5, {"t"}, "signed");
  ASSERT_TRUE(signMessage(id, key, good.get()));
  auto bad = std::make_shared<pb::Message>(*good);
  // One flipped bit breaks the signature, while author and sequence number stay those of the good
  // copy.
  bad->signature->back() ^= 1;

  EXPECT_FALSE(v.Push(src, Msg(bad, src)));
  // Wait for the reject before pushing the good copy: with two workers it could otherwise be
  // handled first, and the test would prove nothing about the order.
  ASSERT_TRUE(owner.rec->WaitFor("reject signed: invalid signature"));
  EXPECT_TRUE(Logged(log, "signature verification error: invalid signature"));
  EXPECT_TRUE(
      Logged(log, "message signature validation failed; dropping message from " + src.ToString()));

  EXPECT_FALSE(v.Push(src, Msg(good, src)));
  EXPECT_EQ(owner.NextValidated(), "signed");
  EXPECT_TRUE(owner.rec->Has("validate signed"));

  // False only says that the message was taken for checking; the worker then finds its id already
  // seen and traces the duplicate.
  EXPECT_FALSE(v.Push(src, Msg(good, src)));
  ASSERT_TRUE(owner.rec->WaitFor("duplicate signed"));
}

// Reject outranks ignore, and ignore outranks accept. This is not a numeric maximum: in "one
// rejects" the results are 2 (ignore) and 1 (reject), and reject wins. A value outside the known
// ones, such as 7, is logged and counts as ignore.
TEST_F(Validation, ResultsOfSeveralValidatorsCombine) {
  struct Case {
    const char* name;
    // The marker must differ from every real result, including the internal -1 for throttled.
    ValidationResult inline_result;  // -100: no inline validator
    ValidationResult a, b;           // the asynchronous validators of topics a and b
    const char* want;                // "" for delivered, else the reject reason
    const char* line;
  } cases[] = {
      {"all accept", -100, ValidationAccept, ValidationAccept, "", ""},
      {"one ignores", -100, ValidationIgnore, ValidationAccept, RejectValidationIgnored,
       "message validation punted; ignoring message from "},
      {"one rejects", -100, ValidationIgnore, ValidationReject, RejectValidationFailed,
       "message validation failed; dropping message from "},
      {"inline ignore, asynchronous accept", ValidationIgnore, ValidationAccept, ValidationAccept,
       RejectValidationIgnored, "message validation punted; ignoring message from "},
      {"inline reject", ValidationReject, ValidationAccept, ValidationAccept,
       RejectValidationFailed, "message validation failed; dropping message from "},
      {"unknown value", -100, 7, ValidationAccept, RejectValidationIgnored,
       "Unexpected result from validator: 7; ignoring message"},
  };
  // The cases share one owner and thus one seen cache, so each message needs its own sequence
  // number; the data m1, m2 and so on also keeps their trace lines apart.
  uint64_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pipeline for each case lets topics a and b be registered again without the duplicate
    // error.
    ValidationPipeline pipeline{1};
    pipeline.Start(&owner);
    ASSERT_TRUE(Register(pipeline, "a", Returns(c.a)));
    ASSERT_TRUE(Register(pipeline, "b", Returns(c.b)));
    std::vector<std::string> topics{"a", "b"};
    if (c.inline_result != -100) {
      ASSERT_TRUE(Register(pipeline, "i", Returns(c.inline_result), true));
      topics.push_back("i");
    }
    std::string data = std::string("m") + std::to_string(++seq);
    EXPECT_FALSE(pipeline.Push(src, Msg(Wire(author, seq, topics, data), src)));
    if (std::string(c.want).empty()) {
      EXPECT_EQ(owner.NextValidated(), data);
    } else {
      ASSERT_TRUE(owner.rec->WaitFor("reject " + data + ": " + c.want));
      EXPECT_TRUE(Logged(log, c.line));
    }
  }
}

TEST_F(Validation, ThrottledOutranksIgnore) {
  // Topic "slow" admits one call at a time; a first message holds that slot.
  HeldValidator slow;
  ASSERT_TRUE(Register(v, "slow", slow.Fn(), false, 1));
  ASSERT_TRUE(Register(v, "ign", Returns(ValidationIgnore)));
  EXPECT_FALSE(v.Push(src, Msg(Wire(author, 1, {"slow"}, "holder"), src)));
  // Only a running call is known to hold the single slot; without this wait the second message
  // might take it instead.
  ASSERT_TRUE(testutil::Eventually([&] { return slow.entered == 1; })) << "first call running";

  // One topic yields ignore and the other finds no slot; the message must be reported as
  // throttled, not as ignored.
  EXPECT_FALSE(v.Push(src, Msg(Wire(author, 2, {"ign", "slow"}, "second"), src)));
  EXPECT_TRUE(owner.rec->WaitFor("reject second: validation throttled"));
  EXPECT_TRUE(Logged(log, "validation throttled for topic slow"));
  EXPECT_TRUE(Logged(log, "message validation throttled; ignoring message from "));
  slow.Release();
  EXPECT_EQ(owner.NextValidated(), "holder");
}

TEST_F(Validation, FullQueueDropsWithAWarning) {
  ValidationPipeline pipeline{1};
  pipeline.Start(&owner);
  HeldValidator block;
  // Inline, so that the held call occupies the only worker and nothing leaves the queue.
  ASSERT_TRUE(Register(pipeline, "t", block.Fn(), true));
  EXPECT_FALSE(pipeline.Push(src, Msg(Wire(author, 1000, {"t"}, "busy"), src)));
  // If "busy" were still queued, only 31 places would be left and q31 would be dropped.
  ASSERT_TRUE(testutil::Eventually([&] { return block.entered == 1; })) << "the worker is held";
  for (uint64_t i = 0; i < kDefaultValidateQueueSize; i++) {
    pipeline.Push(src, Msg(Wire(author, i, {"t"}, "q" + std::to_string(i)), src));
  }
  EXPECT_FALSE(owner.rec->Has("reject q31: validation queue full")) << "32 fit in the queue";
  // Push itself drops a message that finds the queue full, on the calling thread, so the trace can
  // be checked at once with Has.
  pipeline.Push(src, Msg(Wire(author, 99, {"t"}, "over"), src));
  EXPECT_TRUE(owner.rec->Has("reject over: validation queue full"));
  EXPECT_TRUE(Logged(
      log, "message validation throttled: queue full; dropping message from " + src.ToString()));
  block.Release();
  // 33 are the held message and the 32 queued ones; "over" is not among them.
  for (int i = 0; i < 33; i++) EXPECT_NE(owner.NextValidated(), "") << "message " << i;
}

TEST_F(Validation, RegistrationErrors) {
  ASSERT_TRUE(Register(v, "t", Validator([](auto&, auto&, auto&) { return true; })));
  auto dup = Register(v, "t", Returns(ValidationAccept));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "Duplicate validator for topic t");
  // The std::any holds a string, which is neither validator form, so the registration must fail
  // with an error.
  auto odd = Register(v, "u", std::string("not a validator"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(),
            "Unknown validator type for topic u; must be an instance of Validator or "
            "ValidatorEx");

  RmValReq rm{"none"};
  v.RemoveValidator(rm);
  auto r = *rm.resp->TryRecv();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No validator for topic none");
  RmValReq rm_t{"t"};
  v.RemoveValidator(rm_t);
  EXPECT_TRUE(*rm_t.resp->TryRecv());
  EXPECT_TRUE(v.Push(src, Msg(Wire(author, 1, {"t"}, "x"), src))) << "no validator any more";
}

// The options of a registration, each shown by what it changes.
TEST_F(Validation, RegistrationOptionsSetDeadlineConcurrencyAndInlineRunning) {
  // Applies the options to the request in the order given, then registers it and returns the
  // pipeline's answer.
  auto with = [&](const std::string& topic, ValidatorEx fn, std::vector<ValidatorOpt> opts) {
    AddValReq req;
    req.topic = topic;
    req.validate = std::move(fn);
    for (const auto& o : opts) EXPECT_TRUE(o(&req));
    v.AddValidator(req);
    return *req.resp->TryRecv();
  };
  {
    SCOPED_TRACE("a deadline ends a validator that waits on its context");
    // Accepts at once when the context has no deadline, so a lost option shows up as a missing
    // reject rather than a hang. With the 100 ms deadline the wait ends long before 30 s and the
    // result is reject.
    ValidatorEx waits = [](const sync::Context& ctx, const PeerId&, const Message&) {
      bool deadline = ctx.Deadline().has_value();
      return deadline && ctx.WaitFor(30s) ? ValidationReject : ValidationAccept;
    };
    ASSERT_TRUE(with("deadline", waits, {WithValidatorTimeout(100ms)}));
    EXPECT_FALSE(v.Push(src, Msg(Wire(author, 1, {"deadline"}, "late"), src)));
    EXPECT_TRUE(owner.rec->WaitFor("reject late: validation failed"));
  }
  {
    SCOPED_TRACE("one call at a time: a second message meanwhile is throttled");
    HeldValidator holds;
    ASSERT_TRUE(with("one", holds.Fn(), {WithValidatorConcurrency(1)}));
    EXPECT_FALSE(v.Push(src, Msg(Wire(author, 2, {"one"}, "first"), src)));
    ASSERT_TRUE(testutil::Eventually([&] { return holds.entered == 1; }));
    EXPECT_FALSE(v.Push(src, Msg(Wire(author, 3, {"one"}, "second"), src)));
    EXPECT_TRUE(owner.rec->WaitFor("reject second: validation throttled"));
    holds.Release();
    EXPECT_EQ(owner.NextValidated(), "first");
  }
  {
    SCOPED_TRACE("inline: an ignore is decided on the worker, without the punted line");
    ASSERT_TRUE(with("inline", Returns(ValidationIgnore), {WithValidatorInline(true)}));
    ASSERT_TRUE(with("async", Returns(ValidationIgnore), {}));
    EXPECT_FALSE(v.Push(src, Msg(Wire(author, 4, {"inline"}, "in"), src)));
    EXPECT_TRUE(owner.rec->WaitFor("reject in: validation ignored"));
    // The log covers the whole test, so the inline case has to run before the asynchronous one,
    // which does write this line.
    EXPECT_FALSE(Logged(log, "message validation punted; ignoring message from"));
    EXPECT_FALSE(v.Push(src, Msg(Wire(author, 5, {"async"}, "out"), src)));
    EXPECT_TRUE(owner.rec->WaitFor("reject out: validation ignored"));
    EXPECT_TRUE(Logged(log, "message validation punted; ignoring message from"));
  }
}

// The bool form has no way to ignore: false counts as reject, the stronger of the two refusals.
TEST_F(Validation, BoolValidatorFalseRejects) {
  ASSERT_TRUE(Register(v, "t", Validator([](auto&, auto&, auto&) { return false; })));
  EXPECT_FALSE(v.Push(src, Msg(Wire(author, 1, {"t"}, "no"), src)));
  EXPECT_TRUE(owner.rec->WaitFor("reject no: validation failed"));
}

}  // namespace
}  // namespace corvex::relay::network::pubsub
