#include "relay/network/pubsub/topic.h"

#include <gtest/gtest.h>

#include "relay/network/pubsub/engine_test_util.h"

namespace corvex::relay::network::pubsub {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
using testutil::Logged;
using testutil::NextData;
using testutil::Node;
using testutil::RawPeer;
using testutil::Sub;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The subscription entries the raw peer received, in order, as "+t" / "-t".
std::vector<std::string> Announcements(RawPeer& raw, size_t n) {
  std::vector<std::string> out;
  // One frame may carry several entries, so the result can hold more than n; if no further frame
  // comes it holds fewer, and the caller's comparison fails. With n = 2, "+t" and "-t" in separate
  // frames take two reads, in one frame a single read.
  while (out.size() < n) {
    auto f = raw.NextFrame();
    if (!f) break;
    for (const auto& s : f->subscriptions) {
      out.push_back((s.GetSubscribe() ? "+" : "-") + std::string(s.GetTopicid()));
    }
  }
  return out;
}

TEST(Topics, JoiningTwiceFailsAndTheFirstHandleKeepsWorking) {
  Node e, other;
  auto t = e.ps->Join("t");
  ASSERT_TRUE(t);
  auto again = e.ps->Join("t");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "topic already exists");
  EXPECT_TRUE(other.ps->Join("t")) << "each engine has its own topics";
  // The refused second Join must leave the first handle usable, so a full subscribe, publish and
  // read follows it.
  auto sub = (*t)->Subscribe();
  ASSERT_TRUE(sub);
  ASSERT_TRUE((*t)->Publish(sync::Context(), Bytes("still works")));
  EXPECT_EQ(NextData(**sub), "still works");
  EXPECT_EQ((*sub)->Topic(), "t");
  EXPECT_EQ((*t)->String(), "t");
}

TEST(Topics, InterestStartsWithTheFirstSubscriptionAndEndsWithTheLast) {
  Node e;
  RawPeer raw;
  ASSERT_TRUE(raw.host->Connect(testutil::FullAddr(*e.host)));
  // The first frame is taken off here so that Announcements later starts with what the topic calls
  // cause.
  ASSERT_TRUE(raw.NextFrame()) << "hello";
  auto t = e.ps->Join("t");
  ASSERT_TRUE(t);
  auto s1 = (*t)->Subscribe();
  auto s2 = (*t)->Subscribe();
  ASSERT_TRUE(s1 && s2);
  ASSERT_TRUE((*t)->Publish(sync::Context(), Bytes("both")));
  EXPECT_EQ(NextData(**s1), "both");
  EXPECT_EQ(NextData(**s2), "both");

  (*s1)->Cancel();
  (*s1)->Cancel();  // no further effect while s2 remains
  EXPECT_EQ(e.router->Count("leave t"), 0u);
  (*s2)->Cancel();
  // Cancel returns once the loop took it; a later request is handled after it.
  EXPECT_TRUE(e.ps->GetTopics().empty());
  // Two subscriptions and three Cancel calls add up to one join and one leave: the count goes 1,
  // 2, 1, 1, 0, and the router hears of the steps from 0 to 1 and from 1 to 0.
  EXPECT_EQ(e.router->Count("join t"), 1u);
  EXPECT_EQ(e.router->Count("leave t"), 1u);
  EXPECT_EQ(Announcements(raw, 2), (std::vector<std::string>{"+t", "-t"}));
}

TEST(Topics, LifecycleErrorsCarryTheirTexts) {
  Node e;
  auto t = e.ps->Join("t");
  ASSERT_TRUE(t);
  auto sub = (*t)->Subscribe();
  ASSERT_TRUE(sub);

  auto busy = (*t)->Close();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(),
            "cannot close topic: outstanding event handlers or subscriptions");
  ASSERT_TRUE((*t)->Publish(sync::Context(), Bytes("one")));
  ASSERT_TRUE((*t)->Publish(sync::Context(), Bytes("two")));
  // The loop handles the publishes before the later cancellation.
  (*sub)->Cancel();
  EXPECT_EQ(NextData(**sub), "one") << "queued messages come first";
  EXPECT_EQ(NextData(**sub), "two");
  // The second read shows that the cancelled state lasts once the queue is drained and is not
  // reported just once.
  for (int i = 0; i < 2; i++) EXPECT_EQ(NextData(**sub), "<none: subscription cancelled>");

  ASSERT_TRUE((*t)->Close());
  ASSERT_TRUE((*t)->Close()) << "closing twice";
  // The four calls run while the array is initialised, after Close; map drops the success values
  // so that differing result types fit one Status field.
  struct Case {
    const char* op;
    Status st;
  } cases[] = {
      {"Publish", (*t)->Publish(sync::Context(), Bytes("x"))},
      {"Subscribe", (*t)->Subscribe().map([](auto&&) {})},
      {"Relay", (*t)->Relay().map([](auto&&) {})},
      {"EventHandler", (*t)->EventHandler().map([](auto&&) {})},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st) << c.op;
    EXPECT_EQ(c.st.error().message(), "this Topic is closed, try opening a new one") << c.op;
  }
  // ListPeers gives a plain list with no room for an error, so a closed topic shows as an empty
  // one.
  EXPECT_TRUE((*t)->ListPeers().empty());
  EXPECT_TRUE(e.ps->Join("t")) << "the name can be joined afresh";
}

TEST(Topics, RelaysCountAsInterestAndBlockClose) {
  Node e;
  auto t = e.ps->Join("r");
  ASSERT_TRUE(t);
  auto c1 = (*t)->Relay();
  auto c2 = (*t)->Relay();
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(e.router->Count("join r"), 1u);
  EXPECT_FALSE((*t)->Close());
  (*c1)();
  (*c1)();            // used already: no second withdrawal
  e.ps->GetTopics();  // handled after the withdrawals
  EXPECT_EQ(e.router->Count("leave r"), 0u);
  (*c2)();
  // No later request waits for the loop this time, so the count is polled until the last
  // withdrawal has been handled.
  ASSERT_TRUE(Eventually([&] { return e.router->Count("leave r") == 1u; }));
  EXPECT_TRUE((*t)->Close());
}

TEST(Topics, SlowSubscriberMissesMessagesBeyondItsQueue) {
  testutil::LogCapture log;
  Node e;
  auto t = e.ps->Join("t");
  ASSERT_TRUE(t);
  auto sub = (*t)->Subscribe();
  ASSERT_TRUE(sub);
  // Nobody reads during this loop, so 0 to 31 fill the 32 places and 32 finds the queue full.
  for (int i = 0; i < 33; i++)
    ASSERT_TRUE((*t)->Publish(sync::Context(), Bytes(std::to_string(i))));
  // The log line proves that the overflow happened before the first read; reading sooner could
  // free a place and let 32 in.
  ASSERT_TRUE(Eventually([&] {
    return Logged(log, "Can't deliver message to subscription for topic t; subscriber too slow");
  }));
  EXPECT_EQ(NextData(**sub), "0");
  // Reading 0 freed one place, which this message takes behind 1 to 31.
  ASSERT_TRUE((*t)->Publish(sync::Context(), Bytes("late")));
  for (int i = 1; i < 32; i++) EXPECT_EQ(NextData(**sub), std::to_string(i));
  EXPECT_EQ(NextData(**sub), "late") << "the 33rd was lost, the one after it was not";
}

TEST(Topics, PeerEventsOfOnePeerCancelOutUntilRead) {
  Node e;
  auto t = e.ps->Join("t");
  ASSERT_TRUE(t);
  auto h = (*t)->EventHandler();
  ASSERT_TRUE(h);
  RawPeer raw;
  ASSERT_TRUE(raw.host->Connect(testutil::FullAddr(*e.host)));
  auto s = raw.Open(e.id());
  ASSERT_TRUE(s);
  pb::FrameWriter w(s.get());
  pb::RPC rpc;
  rpc.subscriptions = {Sub("t"), Sub("t", std::nullopt)};  // absent flag: unsubscribe
  ASSERT_TRUE(w.WriteMsg(rpc));
  // The marker follows the first RPC on the same stream, so once interest in m shows, the entries
  // for t have been handled too. Without it an empty peer list could just mean that nothing had
  // arrived yet.
  pb::RPC marker;
  marker.subscriptions = {Sub("m")};
  ASSERT_TRUE(w.WriteMsg(marker));
  ASSERT_TRUE(e.SeesInterest(raw.host->id(), "m")) << "both RPCs were handled";
  EXPECT_TRUE((*t)->ListPeers().empty());
  // This wait has to run out for the check to pass, so it is short; the one below ends when the
  // event arrives and can afford 30 s.
  auto [ctx, cancel] = sync::WithTimeout(sync::Context(), 2s);
  auto none = (*h)->NextPeerEvent(ctx);
  cancel();
  ASSERT_FALSE(none) << "a join and a leave nobody read leave nothing";

  // The assignment replaces both earlier entries, leaving one subscribe with nothing to cancel it
  // out.
  rpc.subscriptions = {Sub("t")};
  ASSERT_TRUE(w.WriteMsg(rpc));
  auto [ctx2, cancel2] = sync::WithTimeout(sync::Context(), 30s);
  auto join = (*h)->NextPeerEvent(ctx2);
  cancel2();
  ASSERT_TRUE(join);
  EXPECT_EQ(join->Type, EventType::PeerJoin);
  EXPECT_EQ(join->Peer, raw.host->id());
  (*h)->Cancel();
  EXPECT_TRUE((*t)->Close()) << "no handler left";
}

TEST(Topics, AfterTheEngineStopsOperationsReturnAtOnce) {
  Node e;
  auto t = e.ps->Join("t");
  ASSERT_TRUE(t);
  auto sub = (*t)->Subscribe();
  ASSERT_TRUE(sub);
  e.cancel();
  // The context passed in is fresh and not cancelled, so the error comes from the engine's own
  // end.
  auto pub = (*t)->Publish(sync::Context(), Bytes("x"));
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().message(), "context canceled");
  (*sub)->Cancel();  // returns at once
  EXPECT_TRUE(e.ps->GetTopics().empty());
  EXPECT_TRUE(e.ps->ListPeers("").empty());
  auto join = e.ps->Join("u");
  ASSERT_FALSE(join);
  EXPECT_EQ(join.error().message(), "context canceled");
  auto [ctx, cancel] = sync::WithTimeout(sync::Context(), 1s);
  EXPECT_EQ(NextData(**sub, 1s), "<none: context deadline exceeded>")
      << "the queue stays open: Next waits on its own context";
  cancel();
}

TEST(Topics, DescriptorsWithAuthOrEncryptionAreRefused) {
  Node e;
  pb::TopicDescriptor td;
  td.name = "d";
  td.auth.emplace().mode = pb::AuthMode::KEY;
  auto a = e.ps->SubscribeByTopicDescriptor(td);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "auth mode not yet supported");
  // What counts is the mode's value, not the presence of the field: setting NONE lifts the
  // refusal, and the last call passes with both fields present.
  td.auth->mode = pb::AuthMode::NONE;
  td.enc.emplace().mode = pb::EncMode::SHAREDKEY;
  auto b = e.ps->SubscribeByTopicDescriptor(td);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "encryption mode not yet supported");
  td.enc->mode = pb::EncMode::NONE;
  EXPECT_TRUE(e.ps->SubscribeByTopicDescriptor(td));
  EXPECT_EQ(e.ps->GetTopics(), std::vector<std::string>{"d"});
}

}  // namespace
}  // namespace corvex::relay::network::pubsub
