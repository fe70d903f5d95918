/*
 * Checks the promise record on a clock the tests move by hand, so deadlines pass without waiting.
 * Each test records promises, sends the tracer some events, advances the clock and then reads the
 * broken counts. Reading removes what it reports, so a second read shows whether anything was
 * left.
 */
#include "relay/network/pubsub/gossip_tracer.h"

#include <gtest/gtest.h>

#include "relay/network/pubsub/pubsub_test_util.h"

namespace corvex::relay::network::pubsub {
namespace {

using namespace std::chrono_literals;
using testutil::Msg;
using testutil::NewPeerId;
using testutil::Wire;

// The clock lambda holds this, so a change to now is seen by the tracer at its next call.
struct Promises {
  Promises() : tracer([this] { return now; }) { tracer.Start(DefaultMsgIdFn); }
  // A message and its ID.
  std::pair<MessagePtr, std::string> NewMsg(const PeerId& from) {
    // Only seq differs between two calls for the same peer, and the tests rely on that for
    // distinct IDs.
    auto w = Wire(author, ++seq, {"t"}, "m");
    return {Msg(w, from), DefaultMsgIdFn(*w)};
  }
  sync::TimePoint now = sync::TimePoint{} + 100h;
  gossipTracer tracer;
  PeerId author = NewPeerId();
  uint64_t seq = 0;
};

TEST(GossipTracer, PromiseKeptWithinThreeSecondsForEveryPromisingPeer) {
  Promises t;
  const PeerId a = NewPeerId(), b = NewPeerId();
  auto [m, id] = t.NewMsg(a);
  t.tracer.AddPromise(a, {id});
  t.tracer.AddPromise(b, {id});
  t.now += 2900ms;
  t.tracer.DeliverMessage(*m);
  // Well past the deadline, so an entry left behind by the delivery would be reported here.
  t.now += 10s;
  EXPECT_TRUE(t.tracer.GetBrokenPromises().empty());
}

TEST(GossipTracer, PromiseBrokenAfterThreeSecondsCountsOncePerPeer) {
  Promises t;
  const PeerId a = NewPeerId(), b = NewPeerId();
  auto [m1, id1] = t.NewMsg(a);
  auto [m2, id2] = t.NewMsg(a);
  t.tracer.AddPromise(a, {id1});
  t.tracer.AddPromise(b, {id1});
  t.tracer.AddPromise(a, {id2});
  t.now += 1s;
  t.tracer.AddPromise(a, {id1});  // already promised: the first deadline holds
  t.now += 2s;
  EXPECT_TRUE(t.tracer.GetBrokenPromises().empty()) << "the deadline itself is still in time";
  t.now += 1ms;
  auto broken = t.tracer.GetBrokenPromises();
  // Peer a owes id1 and id2, b owes id1. Had the repeat at 1 s replaced the first promise, a's
  // deadline for id1 would be 4 s and this sweep at 3.001 s would give a only 1.
  EXPECT_EQ(broken, (std::unordered_map<PeerId, int>{{a, 2}, {b, 1}}));
  EXPECT_TRUE(t.tracer.GetBrokenPromises().empty()) << "collected once";
  t.tracer.DeliverMessage(*m1);  // late: nothing left to fulfil
}

TEST(GossipTracer, OnlyACopyWithAGoodSignatureKeepsThePromise) {
  struct Case {
    const char* name;
    std::function<void(gossipTracer&, const Message&)> event;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"validated", [](auto& g, const auto& m) { g.ValidateMessage(m); }, true},
      {"delivered", [](auto& g, const auto& m) { g.DeliverMessage(m); }, true},
      {"rejected by a validator",
       [](auto& g, const auto& m) { g.RejectMessage(m, RejectValidationFailed); }, true},
      {"missing signature",
       [](auto& g, const auto& m) { g.RejectMessage(m, RejectMissingSignature); }, false},
      {"invalid signature",
       [](auto& g, const auto& m) { g.RejectMessage(m, RejectInvalidSignature); }, false},
      {"duplicate", [](auto& g, const auto& m) { g.DuplicateMessage(m); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tracer per case keeps one case's promise out of the next.
    Promises t;
    const PeerId a = NewPeerId();
    auto [m, id] = t.NewMsg(a);
    t.tracer.AddPromise(a, {id});
    c.event(t.tracer, *m);
    t.now += 4s;
    EXPECT_EQ(t.tracer.GetBrokenPromises().count(a), c.kept ? 0u : 1u);
  }
}

TEST(GossipTracer, OnePromisePerIWantWhicheverIDIsChosen) {
  Promises t;
  const PeerId a = NewPeerId();
  std::vector<std::string> ids;
  std::vector<MessagePtr> msgs;
  for (int i = 0; i < 5; i++) {
    auto [m, id] = t.NewMsg(a);
    ids.push_back(id);
    msgs.push_back(m);
  }
  t.tracer.AddPromise(a, ids);
  t.now += 4s;
  EXPECT_EQ(t.tracer.GetBrokenPromises()[a], 1);

  t.tracer.AddPromise(a, ids);
  // The chosen ID is random, so the test delivers all five to be sure of hitting it.
  for (const auto& m : msgs) t.tracer.DeliverMessage(*m);
  t.now += 4s;
  EXPECT_TRUE(t.tracer.GetBrokenPromises().empty());
}

}  // namespace
}  // namespace corvex::relay::network::pubsub
