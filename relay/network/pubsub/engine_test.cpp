#include <gtest/gtest.h>

#include <thread>

#include "relay/network/pubsub/engine_test_util.h"

namespace corvex::relay::network::pubsub {
namespace {

using namespace std::chrono_literals;
using testutil::DataOf;
using testutil::Eventually;
using testutil::Logged;
using testutil::NextData;
using testutil::Node;
using testutil::RawPeer;

uint64_t SeqnoValue(const pb::Message& m) {
  uint64_t v = 0;
  for (auto b : m.GetSeqno()) v = (v << 8) | b;
  return v;
}

TEST(Engine, ThreeEnginesOnTcpHostsExchangeMessages) {
  Node a, b, c;
  std::vector<std::shared_ptr<Subscription>> subs;
  for (Node* n : {&a, &b, &c}) {
    auto s = n->ps->Subscribe("t");
    ASSERT_TRUE(s) << s.error().message();
    subs.push_back(*s);
  }
  a.ConnectTo(b);
  c.ConnectTo(b);
  ASSERT_TRUE(b.SeesInterest(a.id(), "t")) << "a's hello reached b";
  ASSERT_TRUE(b.SeesInterest(c.id(), "t"));
  ASSERT_TRUE(a.SeesInterest(b.id(), "t"));
  ASSERT_TRUE(c.SeesInterest(b.id(), "t"));

  auto topic = a.ps->Join("t");
  ASSERT_FALSE(topic) << "Subscribe joined the topic already";
  EXPECT_EQ(topic.error().message(), "topic already exists");

  ASSERT_TRUE(a.ps->Publish("t", std::vector<uint8_t>{'o', 'n', 'e'}));
  ASSERT_TRUE(a.ps->Publish("t", std::vector<uint8_t>{'t', 'w', 'o'}));
  uint64_t first = 0;
  for (size_t i = 0; i < subs.size(); i++) {
    SCOPED_TRACE("subscriber " + std::to_string(i));
    auto [ctx, cancel] = sync::WithTimeout(sync::Context(), 30s);
    auto m1 = subs[i]->Next(ctx);
    auto m2 = subs[i]->Next(ctx);
    cancel();
    ASSERT_TRUE(m1 && m2);
    EXPECT_EQ(DataOf(**m1), "one");
    EXPECT_EQ(DataOf(**m2), "two");
    const pb::Message& w = ***m1;
    EXPECT_EQ(pb::Bytes(w.GetFrom().begin(), w.GetFrom().end()), a.id().bytes());
    EXPECT_EQ(w.GetSeqno().size(), 8u);
    EXPECT_EQ(w.topicIDs, std::vector<std::string>{"t"});
    EXPECT_FALSE(w.signature.has_value());
    EXPECT_FALSE(w.key.has_value());
    EXPECT_EQ(SeqnoValue(***m2), SeqnoValue(w) + 1);
    if (i == 0) first = SeqnoValue(w);
    EXPECT_EQ(SeqnoValue(w), first);
    // a's own subscription gets its message from a itself; c's comes through b.
    const PeerId& via = i == 2 ? b.id() : a.id();
    EXPECT_EQ((*m1)->ReceivedFrom.ToString(), via.ToString());
  }
}

}  // namespace
}  // namespace corvex::relay::network::pubsub
