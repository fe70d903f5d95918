/*
 * Feeds pubsub events to the tracer by hand and checks which peers end up credited or protected.
 * ManualConnManager takes the host manager's place: it stores the decay and bump rules the tracer
 * registers, applies them when a credit arrives or a test steps the time, and lets the tests read
 * the resulting tables. Messages built from one wire share an ID while their forwarders differ,
 * which is how a duplicate from another peer is played. Credits that cannot be applied are
 * observed through captured log lines.
 */
#include "relay/network/pubsub/tag_tracer.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "relay/network/pubsub/pubsub_test_util.h"

namespace corvex::relay::network::pubsub {
namespace {

using libp2p::host::BumpFn;
using libp2p::host::DecayFn;
using testutil::Msg;
using testutil::NewPeerId;
using testutil::Wire;

// A manager with decaying tags whose periods the test advances by hand; it applies the
// rules the tracer registers, so the values are what a real manager would hold.
class ManualConnManager : public libp2p::host::ConnManager, public libp2p::host::Decayer {
 public:
  struct Tag : libp2p::host::DecayingTag {
    std::string tag_name;
    DecayFn decay;
    BumpFn bump;
    std::map<PeerId, int> values;
    bool closed = false;
    const std::string& name() const override { return tag_name; }
    Status Bump(const PeerId& p, int delta) override {
      // A refused bump leaves the values untouched, so a credit sent through a closed tag cannot
      // show up in a later Value.
      if (closed) return Fail("tag closed");
      // A peer seen for the first time starts at 0 through the map's operator[], so its first
      // credit is computed as bump(0, 1).
      values[p] = bump(values[p], delta);
      return {};
    }
    Status Close() override {
      closed = true;
      return {};
    }
  };

  void TagPeer(const PeerId&, const std::string&, int) override {}
  void UntagPeer(const PeerId&, const std::string&) override {}
  // Peer and tag together form the key: one peer can hold several protections, and each is
  // withdrawn on its own.
  void Protect(const PeerId& p, const std::string& tag) override { protected_.insert({p, tag}); }
  // The result carries no information here; tests ask IsProtected instead.
  bool Unprotect(const PeerId& p, const std::string& tag) override {
    protected_.erase({p, tag});
    return false;
  }
  bool IsProtected(const PeerId& p, const std::string& tag) const override {
    return protected_.count({p, tag}) > 0;
  }
  Decayer* decayer() override { return this; }
  Expected<std::shared_ptr<libp2p::host::DecayingTag>> RegisterDecayingTag(std::string name,
                                                                           sync::Duration interval,
                                                                           DecayFn decay,
                                                                           BumpFn bump) override {
    intervals[name] = interval;
    auto t = std::make_shared<Tag>();
    t->tag_name = name;
    t->decay = std::move(decay);
    t->bump = std::move(bump);
    // A second registration under the same name replaces the map's entry, while the earlier Tag
    // lives on for whoever still holds it. The rejoin test depends on this.
    tags[name] = t;
    return t;
  }
  // Plays one decay period for every registered tag, whatever its interval. Erasing yields the
  // next iterator, so only the branch that keeps an entry advances by itself.
  void DecayOnce() {
    for (auto& [_, t] : tags) {
      for (auto it = t->values.begin(); it != t->values.end();) {
        auto [v, drop] = t->decay(it->second);
        if (drop) {
          it = t->values.erase(it);
        } else {
          it->second = v;
          ++it;
        }
      }
    }
  }
  // Returns -1 for a peer without an entry, which keeps "never credited or already dropped" apart
  // from a score of 0. The topic must have been joined, as at() throws for an unknown tag.
  int Value(const std::string& topic, const PeerId& p) {
    auto& v = tags.at("pubsub-deliveries:" + topic)->values;
    auto it = v.find(p);
    return it == v.end() ? -1 : it->second;
  }

  std::map<std::string, std::shared_ptr<Tag>> tags;
  std::map<std::string, sync::Duration> intervals;
  std::set<std::pair<PeerId, std::string>> protected_;
};

// Only whole-line matches count; each comparison adds 0 or 1.
int CountLogged(testutil::LogCapture& log, const std::string& line) {
  int n = 0;
  for (const auto& m : log.Messages()) n += m == line;
  return n;
}

TEST(TagTracer, NullManagerOnlyWarns) {
  // The capture has to exist before the tracer, because the first expected warning is logged while
  // the tracer is being created.
  testutil::LogCapture log;
  libp2p::host::NullConnManager null;
  auto t = newTagTracer(&null);
  EXPECT_EQ(CountLogged(log,
                        "connection manager does not support decaying tags, delivery tags "
                        "will not be applied"),
            1);
  t->Join("a");
  t->Join("b");
  auto forwarder = NewPeerId(), dup = NewPeerId();
  auto m = Msg(Wire(NewPeerId(), 1, {"a", "b"}, "x"), forwarder);
  t->ValidateMessage(*m);
  t->DuplicateMessage(*Msg(m->wire, dup));
  t->DeliverMessage(*m);
  // Once per topic for the forwarder and once more per topic for the near-first peer.
  EXPECT_EQ(CountLogged(log, "error bumping delivery tag: no decaying tag registered for topic a"),
            2);
  EXPECT_EQ(CountLogged(log, "error bumping delivery tag: no decaying tag registered for topic b"),
            2);
}

TEST(TagTracer, DeliveryPointsAreCappedAndDecay) {
  ManualConnManager cm;
  auto t = newTagTracer(&cm);
  t->Join("t");
  EXPECT_EQ(cm.intervals.at("pubsub-deliveries:t"), std::chrono::minutes(10));
  auto peer = NewPeerId();
  // Every message has its own ID, so all twenty are separate first deliveries by one peer. The
  // score reaches 15 with the fifteenth, and the last five add nothing.
  for (uint64_t i = 0; i < 20; i++) t->DeliverMessage(*Msg(Wire(NewPeerId(), i, {"t"}, "m"), peer));
  EXPECT_EQ(cm.Value("t", peer), 15) << "capped at 15";
  cm.DecayOnce();
  EXPECT_EQ(cm.Value("t", peer), 14);
  // Fourteen more periods take the score from 14 to 0, and the decay rule drops the entry at that
  // point, so Value gives -1 and not 0.
  for (int i = 0; i < 14; i++) cm.DecayOnce();
  EXPECT_EQ(cm.Value("t", peer), -1) << "removed after fifteen periods";
}

TEST(TagTracer, NearFirstPeersShareTheCredit) {
  ManualConnManager cm;
  auto t = newTagTracer(&cm);
  t->Join("t");
  auto fwd = NewPeerId(), d1 = NewPeerId(), d2 = NewPeerId(), late = NewPeerId();
  auto wire = Wire(NewPeerId(), 1, {"t"}, "m");

  t->DuplicateMessage(*Msg(wire, late));  // before validation began: no set yet
  // Validation opens the near-first set for this ID; the two duplicates that follow join it.
  t->ValidateMessage(*Msg(wire, fwd));
  t->DuplicateMessage(*Msg(wire, d1));
  t->DuplicateMessage(*Msg(wire, d2));
  // Delivery credits the forwarder and both members of the set, one point each, and uses the set
  // up.
  t->DeliverMessage(*Msg(wire, fwd));
  t->DuplicateMessage(*Msg(wire, late));  // after delivery: nothing
  EXPECT_EQ(cm.Value("t", fwd), 1);
  EXPECT_EQ(cm.Value("t", d1), 1);
  EXPECT_EQ(cm.Value("t", d2), 1);
  EXPECT_EQ(cm.Value("t", late), -1);

  // A second delivery of the same ID has no set left: only its forwarder is credited.
  t->DeliverMessage(*Msg(wire, fwd));
  EXPECT_EQ(cm.Value("t", d1), 1);
  EXPECT_EQ(cm.Value("t", fwd), 2);
}

// Whether a rejection dropped the set cannot be read from the tracer, so each case delivers the
// same ID afterwards: a surviving set gives the duplicate's sender 1 point, a dropped one leaves
// it without an entry.
TEST(TagTracer, RejectReasonsThatDropTheNearFirstSet) {
  const struct {
    const char* reason;
    bool dropped;
  } cases[] = {{RejectValidationFailed, true},
               {RejectValidationIgnored, true},
               {RejectValidationThrottled, true},
               {RejectInvalidSignature, false},
               {RejectValidationQueueFull, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ManualConnManager cm;
    auto t = newTagTracer(&cm);
    t->Join("t");
    auto fwd = NewPeerId(), dup = NewPeerId();
    auto wire = Wire(NewPeerId(), 1, {"t"}, "m");
    t->ValidateMessage(*Msg(wire, fwd));
    t->DuplicateMessage(*Msg(wire, dup));
    t->RejectMessage(*Msg(wire, fwd), c.reason);
    EXPECT_EQ(cm.Value("t", fwd), -1) << "a rejection credits nobody";
    // The forwarder is a fresh peer, so any point that dup holds can only have come from the
    // near-first set.
    t->DeliverMessage(*Msg(wire, NewPeerId()));
    EXPECT_EQ(cm.Value("t", dup), c.dropped ? -1 : 1);
  }
}

TEST(TagTracer, LeaveClosesTheTagAndLaterBumpsFail) {
  testutil::LogCapture log;
  ManualConnManager cm;
  auto t = newTagTracer(&cm);
  t->Join("t");
  // Taken before Leave, so that the closed flag is read from the very tag that Join registered.
  auto tag = cm.tags.at("pubsub-deliveries:t");
  t->Leave("t");
  EXPECT_TRUE(tag->closed);
  t->DeliverMessage(*Msg(Wire(NewPeerId(), 1, {"t"}, "m"), NewPeerId()));
  EXPECT_EQ(CountLogged(log, "error bumping delivery tag: no decaying tag registered for topic t"),
            1);
  // Had the tracer kept the closed tag, the next bump would fail and Value would give -1.
  t->Join("t");
  auto peer = NewPeerId();
  t->DeliverMessage(*Msg(Wire(NewPeerId(), 2, {"t"}, "m"), peer));
  EXPECT_EQ(cm.Value("t", peer), 1) << "joining again makes a fresh tag";
}

TEST(TagTracer, MeshAndDirectProtection) {
  ManualConnManager cm;
  auto t = newTagTracer(&cm);
  auto direct = NewPeerId(), p = NewPeerId();
  // Start comes before AddPeer, which needs the direct peers to decide whom to protect.
  t->Start(DefaultMsgIdFn, {direct});
  t->AddPeer(direct, "/meshsub/1.1.0");
  t->AddPeer(p, "/meshsub/1.1.0");
  EXPECT_TRUE(cm.IsProtected(direct, "pubsub:<direct>"));
  EXPECT_FALSE(cm.IsProtected(p, "pubsub:<direct>"));
  t->Graft(p, "a");
  t->Graft(p, "b");
  EXPECT_TRUE(cm.IsProtected(p, "pubsub:a"));
  EXPECT_TRUE(cm.IsProtected(p, "pubsub:b"));
  t->Prune(p, "a");
  EXPECT_FALSE(cm.IsProtected(p, "pubsub:a"));
  EXPECT_TRUE(cm.IsProtected(p, "pubsub:b")) << "one protection per topic";
}

}  // namespace
}  // namespace corvex::relay::network::pubsub
