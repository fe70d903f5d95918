// Our peer score against the independent scorer of @libp2p/gossipsub: the same script of
// peer and message events runs through both on stepped clocks, and the scores must agree.
// The scripts keep to what both define alike: time advances in whole quanta (the js P1
// term counts fractions of a quantum), a departed peer never comes back (js starts a
// returning peer from zero), and no message is throttled (js has no such verdict).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "platform/testkit/testkit.h"
#include "relay/network/pubsub/pubsub_test_util.h"
#include "relay/network/pubsub/score.h"

namespace corvex::relay::network::pubsub {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Cuts to whole milliseconds, which loses nothing here because the spans in the scripts'
// parameters are whole seconds: 4s becomes 4000.
double Ms(std::chrono::nanoseconds d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The inner pairs all start with a string, so the JSON library builds an object from the list and
// not an array of arrays. Spans go over as milliseconds, weights and caps unchanged.
json TopicJson(const TopicScoreParams& t) {
  return {
      {"topicWeight", t.TopicWeight},
      {"timeInMeshWeight", t.TimeInMeshWeight},
      {"timeInMeshQuantum", Ms(t.TimeInMeshQuantum)},
      {"timeInMeshCap", t.TimeInMeshCap},
      {"firstMessageDeliveriesWeight", t.FirstMessageDeliveriesWeight},
      {"firstMessageDeliveriesDecay", t.FirstMessageDeliveriesDecay},
      {"firstMessageDeliveriesCap", t.FirstMessageDeliveriesCap},
      {"meshMessageDeliveriesWeight", t.MeshMessageDeliveriesWeight},
      {"meshMessageDeliveriesDecay", t.MeshMessageDeliveriesDecay},
      {"meshMessageDeliveriesCap", t.MeshMessageDeliveriesCap},
      {"meshMessageDeliveriesThreshold", t.MeshMessageDeliveriesThreshold},
      {"meshMessageDeliveriesWindow", Ms(t.MeshMessageDeliveriesWindow)},
      {"meshMessageDeliveriesActivation", Ms(t.MeshMessageDeliveriesActivation)},
      {"meshFailurePenaltyWeight", t.MeshFailurePenaltyWeight},
      {"meshFailurePenaltyDecay", t.MeshFailurePenaltyDecay},
      {"invalidMessageDeliveriesWeight", t.InvalidMessageDeliveriesWeight},
      {"invalidMessageDeliveriesDecay", t.InvalidMessageDeliveriesDecay},
  };
}

// Two scored topics with unlike weights, one unscored topic ("x").
PeerScoreParams Params(std::map<std::string, double> app) {
  TopicScoreParams t;
  t.TopicWeight = 0.7;
  t.TimeInMeshWeight = 0.03;
  t.TimeInMeshQuantum = 1s;
  t.TimeInMeshCap = 40;
  t.FirstMessageDeliveriesWeight = 1.3;
  t.FirstMessageDeliveriesDecay = 0.8;
  t.FirstMessageDeliveriesCap = 6;
  t.MeshMessageDeliveriesWeight = -0.4;
  t.MeshMessageDeliveriesDecay = 0.7;
  t.MeshMessageDeliveriesCap = 9;
  t.MeshMessageDeliveriesThreshold = 3;
  t.MeshMessageDeliveriesWindow = 2s;
  t.MeshMessageDeliveriesActivation = 4s;
  t.MeshFailurePenaltyWeight = -0.6;
  t.MeshFailurePenaltyDecay = 0.6;
  t.InvalidMessageDeliveriesWeight = -2.5;
  t.InvalidMessageDeliveriesDecay = 0.9;
  // A copy of t, so whatever is not set again below, such as the 1 s quantum and the decays, is
  // equal in both topics.
  TopicScoreParams u = t;
  u.TopicWeight = 0.2;
  u.TimeInMeshWeight = 0.5;
  u.TimeInMeshCap = 3;
  u.FirstMessageDeliveriesCap = 20;
  u.MeshMessageDeliveriesThreshold = 1.5;
  u.MeshMessageDeliveriesActivation = 2s;
  u.InvalidMessageDeliveriesWeight = -7;

  PeerScoreParams p;
  p.Topics = {{"t", t}, {"u", u}};
  // Low enough for the scripts to reach: six first deliveries in t, its cap, are worth 6 * 1.3 *
  // 0.7 = 5.46 before the cap cuts the topic sum to 3.5.
  p.TopicScoreCap = 3.5;
  // The lambda keeps its own copy of the map, so entries added by the caller afterwards have no
  // effect. A peer without an entry scores 0.
  p.AppSpecificScore = [app](const PeerId& id) {
    auto it = app.find(id.ToString());
    return it == app.end() ? 0.0 : it->second;
  };
  p.AppSpecificWeight = 0.25;
  // With four peers on one address the surplus over the threshold is 2, so the term is -0.8 * 2 *
  // 2 = -3.2 for each of them. Two peers in one /64 stay at the threshold and cost nothing.
  p.IPColocationFactorWeight = -0.8;
  p.IPColocationFactorThreshold = 2;
  p.IPColocationFactorWhitelist = {"10.0.0.9"};
  p.BehaviourPenaltyWeight = -1.5;
  p.BehaviourPenaltyThreshold = 1;
  p.BehaviourPenaltyDecay = 0.75;
  p.DecayInterval = 1s;
  p.DecayToZero = 0.01;
  p.RetainScore = 7s;
  return p;
}

// AppSpecificScore is a function and cannot be written as JSON, so its values travel as a table in
// `app`, keyed by the script names the js side knows.
json ParamsJson(const PeerScoreParams& p, const std::map<std::string, double>& app) {
  // Starts as an explicit object, and the whitelist as an explicit array, because a default json
  // value is null and would stay null if there were nothing to add.
  json topics = json::object();
  for (const auto& [name, t] : p.Topics) topics[name] = TopicJson(t);
  json whitelist = json::array();
  for (const auto& ip : p.IPColocationFactorWhitelist) whitelist.push_back(ip);
  return {
      {"topics", topics},
      {"topicScoreCap", p.TopicScoreCap},
      {"appSpecificWeight", p.AppSpecificWeight},
      {"appScores", app},
      {"IPColocationFactorWeight", p.IPColocationFactorWeight},
      {"IPColocationFactorThreshold", p.IPColocationFactorThreshold},
      {"IPColocationFactorWhitelist", whitelist},
      {"behaviourPenaltyWeight", p.BehaviourPenaltyWeight},
      {"behaviourPenaltyThreshold", p.BehaviourPenaltyThreshold},
      {"behaviourPenaltyDecay", p.BehaviourPenaltyDecay},
      {"decayInterval", Ms(p.DecayInterval)},
      {"decayToZero", p.DecayToZero},
      {"retainScore", Ms(p.RetainScore)},
  };
}

// Applies each event to our scorer and writes it down for the js one.
class Script {
 public:
  // The order of the steps matters: IDs and addresses first, then the application scores, which
  // are keyed by ID, then the parameters that copy those scores, and last the scorer that reads
  // all of them.
  explicit Script(std::vector<std::vector<std::string>> peer_addrs) {
    for (size_t i = 0; i < peer_addrs.size(); i++) {
      ids_.push_back(testutil::NewPeerId());
      for (const auto& a : peer_addrs[i]) addrs_[ids_[i]].push_back(*libp2p::Multiaddr::Parse(a));
    }
    // Application scores for the first three peers.
    const double app[] = {4, -3, 0.5};
    // The second bound lets a script have fewer than three peers. The score is stored under both
    // the real ID and the script name, so both scorers give the same peer the same value.
    for (size_t i = 0; i < std::size(app) && i < ids_.size(); i++) {
      app_[ids_[i].ToString()] = app[i];
      appByName_[Name(i)] = app[i];
    }
    params_ = Params(app_);
    EXPECT_TRUE(params_.validate());
    // The scorer reads now_ through this lambda, so Advance moves its time at once. Both callbacks
    // hold `this`, so a Script has to stay where it was built.
    ps_ = std::make_unique<PeerScore>(params_, [this] { return now_; });
    // This form of Start runs no background task, so counters decay only when the script calls
    // Refresh.
    ps_->Start(DefaultMsgIdFn, [this](const PeerId& p) { return addrs_[p]; });
  }

  size_t peers() const { return ids_.size(); }
  void Add(size_t p) {
    // The js scorer is handed the IP texts made by our own IPsOfAddrs, so the comparison covers
    // how addresses are counted, not how they are read from a multiaddr.
    json ips = IPsOfAddrs(addrs_[ids_[p]]);
    ps_->AddPeer(ids_[p], "/meshsub/1.1.0");
    Op({{"op", "add"}, {"peer", Name(p)}, {"ips", ips}});
  }
  void Remove(size_t p) {
    ps_->RemovePeer(ids_[p]);
    Op({{"op", "remove"}, {"peer", Name(p)}});
  }
  void Graft(size_t p, const std::string& topic) {
    ps_->Graft(ids_[p], topic);
    Op({{"op", "graft"}, {"peer", Name(p)}, {"topic", topic}});
  }
  void Prune(size_t p, const std::string& topic) {
    ps_->Prune(ids_[p], topic);
    Op({{"op", "prune"}, {"peer", Name(p)}, {"topic", topic}});
  }
  void Penalty(size_t p, int count) {
    ps_->AddPenalty(ids_[p], count);
    Op({{"op", "penalty"}, {"peer", Name(p)}, {"count", count}});
  }
  // The parameter type keeps time in whole seconds, and with a 1 s quantum in both topics that
  // means whole quanta. Moving the clock does not decay anything by itself, so a script can let
  // time pass between two refreshes.
  void Advance(std::chrono::seconds d) {
    now_ += d;
    Op({{"op", "advance"}, {"ms", Ms(d)}});
  }
  void Refresh() {
    ps_->refreshScores();
    Op({{"op", "refresh"}});
  }
  // A new message on `topic`; its number.
  size_t NewMsg(const std::string& topic) {
    // The sequence argument is one more than the index returned, so the first message has sequence
    // 1, index 0 and the script name m0. As it grows with each message, the messages of the single
    // author stay distinct.
    msgs_.push_back(testutil::Wire(author_, msgs_.size() + 1, {topic}, "m"));
    return msgs_.size() - 1;
  }
  // The peer matters to our scorer's message alone; the js operation names just the message.
  void Validate(size_t p, size_t m) {
    ps_->ValidateMessage(*Msg(p, m));
    Op({{"op", "validate"}, {"msg", MsgName(m)}});
  }
  void Deliver(size_t p, size_t m) {
    ps_->DeliverMessage(*Msg(p, m));
    Op({{"op", "deliver"}, {"peer", Name(p)}, {"msg", MsgName(m)}, {"topic", Topic(m)}});
  }
  void Duplicate(size_t p, size_t m) {
    ps_->DuplicateMessage(*Msg(p, m));
    Op({{"op", "duplicate"}, {"peer", Name(p)}, {"msg", MsgName(m)}, {"topic", Topic(m)}});
  }
  // reason: "reject", "ignore", "error" or "blacklisted".
  void Reject(size_t p, size_t m, const std::string& reason) {
    // Ours takes the tracer's reason constant, the js side the script's own word. A word outside
    // this table makes at() throw, so a misspelt script stops and does not run with some other
    // verdict.
    static const std::map<std::string, const char*> ours = {{"reject", RejectValidationFailed},
                                                            {"ignore", RejectValidationIgnored},
                                                            {"error", RejectInvalidSignature},
                                                            {"blacklisted", RejectBlacklistedPeer}};
    ps_->RejectMessage(*Msg(p, m), ours.at(reason));
    Op({{"op", "reject"},
        {"peer", Name(p)},
        {"msg", MsgName(m)},
        {"topic", Topic(m)},
        {"reason", reason}});
  }
  // Scores all peers in the order of ids_, departed ones included, since a peer without counters
  // scores 0. The operation marks the same point in the js run, so ours_[c] belongs to the c-th js
  // checkpoint.
  void Checkpoint() {
    std::vector<double> s;
    for (const auto& id : ids_) s.push_back(ps_->Score(id));
    ours_.push_back(std::move(s));
    Op({{"op", "score"}});
  }
  size_t messages() const { return msgs_.size(); }

  // Runs the script through the js scorer and compares every checkpoint.
  void Compare() {
    // Our side has already run by now, so the js scorer gets the whole recorded script in one go.
    json peers = json::array();
    for (size_t i = 0; i < ids_.size(); i++) peers.push_back(Name(i));
    json in = {{"params", ParamsJson(params_, appByName_)}, {"peers", peers}, {"ops", ops_}};
    auto r = testkit::RunNode("gossipsub_score_oracle.mjs", {}, in.dump());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // With exceptions off, unreadable output comes back as a discarded value, and the check below
    // can fail with the output in its message.
    auto out = json::parse(r.output, nullptr, false);
    ASSERT_FALSE(out.is_discarded()) << r.output;
    const auto& cps = out["checkpoints"];
    // Has to stop here on a mismatch, because the loop indexes the js checkpoints by our count.
    ASSERT_EQ(cps.size(), ours_.size());
    // Two scorers that answered 0 everywhere would agree perfectly, so the moved scores are
    // counted to show that the comparison had something to compare.
    int nonzero = 0;
    for (size_t c = 0; c < ours_.size(); c++) {
      for (size_t i = 0; i < ids_.size(); i++) {
        const double js = cps[c][Name(i)].get<double>();
        const double us = ours_[c][i];
        nonzero += us != 0;
        // Sums taken in another order may differ in the last bits.
        EXPECT_NEAR(us, js, 1e-9 * std::max(1.0, std::abs(js)))
            << "checkpoint " << c << ", peer " << Name(i);
      }
    }
    EXPECT_GT(nonzero, 0) << "the script never moved a score";
  }

 private:
  static std::string Name(size_t p) { return "p" + std::to_string(p); }
  static std::string MsgName(size_t m) { return "m" + std::to_string(m); }
  std::string Topic(size_t m) const { return msgs_[m]->topicIDs[0]; }
  // Pairs the one stored wire message with the peer it comes from, so different senders of message
  // m still refer to the same message.
  MessagePtr Msg(size_t p, size_t m) const { return testutil::Msg(msgs_[m], ids_[p]); }
  void Op(json o) { ops_.push_back(std::move(o)); }

  // Starts well after the zero time point, so the scorer's default-constructed times lie far in
  // the past.
  sync::TimePoint now_ = sync::TimePoint{} + 1000h;
  std::vector<PeerId> ids_;
  std::map<PeerId, std::vector<libp2p::Multiaddr>> addrs_;
  std::map<std::string, double> app_;        // by peer ID, for our scorer
  std::map<std::string, double> appByName_;  // by script name, for the js one
  PeerScoreParams params_;
  // Declared after the clock and the addresses, so it is destroyed before the members its
  // callbacks read.
  std::unique_ptr<PeerScore> ps_;
  // Not one of ids_, so the scored peers are senders of these messages and not their author.
  PeerId author_ = testutil::NewPeerId();
  std::vector<std::shared_ptr<pb::Message>> msgs_;
  json ops_ = json::array();
  std::vector<std::vector<double>> ours_;
};

// Three peers on one IPv4 address, two in one IPv6 /64, two on a whitelisted address,
// one on its own.
std::vector<std::vector<std::string>> PeerAddrs() {
  return {{"/ip4/10.0.0.1/tcp/1"},    {"/ip4/10.0.0.1/tcp/2"},
          {"/ip4/10.0.0.1/tcp/3"},    {"/ip6/2001:db8::a/tcp/1"},
          {"/ip6/2001:db8::b/tcp/1"}, {"/ip4/10.0.0.9/tcp/1"},
          {"/ip4/10.0.0.9/tcp/2"},    {"/ip4/192.0.2.1/tcp/1", "/ip4/10.0.0.1/tcp/9"}};
}

TEST(PeerScoreInterop, ScriptedTermsMatchTheJsScorer) {
  if (!testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  Script s(PeerAddrs());
  for (size_t p = 0; p < s.peers(); p++) s.Add(p);
  s.Checkpoint();  // colocation and app scores alone
  for (size_t p = 0; p < 4; p++) s.Graft(p, "t");
  s.Graft(4, "u");
  // Messages 0, 2 and 4 go to u, 1 and 3 to t. Peer 0 is grafted into t alone, so its deliveries
  // in u come from outside that mesh. Peer 1's copy arrives before the verdict and peer 2's after
  // it, at the same clock time and so inside the 2 s window.
  for (int i = 0; i < 5; i++) {
    size_t m = s.NewMsg(i % 2 ? "t" : "u");
    s.Validate(0, m);
    s.Duplicate(1, m);
    s.Deliver(0, m);
    s.Duplicate(2, m);
  }
  s.Checkpoint();
  // Six seconds cover both activation spans. Time in the mesh has to be longer than the span, so u
  // (2 s) switches on at the third step and t (4 s) at the fifth.
  for (int i = 0; i < 6; i++) {
    s.Advance(1s);
    s.Refresh();
    s.Checkpoint();  // P1 grows, P3 switches on after the activation span
  }
  size_t bad = s.NewMsg("t");
  s.Validate(3, bad);
  // Peer 5 sends its copy while the message is still being validated and so shares the verdict;
  // peer 6 sends one once the verdict is known.
  s.Duplicate(5, bad);
  s.Reject(3, bad, "reject");
  s.Duplicate(6, bad);
  // Rejected without a Validate before it, unlike the message above.
  s.Reject(7, s.NewMsg("u"), "error");
  // Four penalties are 3 over the threshold of 1, which gives -1.5 * 3 * 3 = -13.5 before any
  // decay.
  s.Penalty(6, 4);
  s.Prune(1, "t");
  s.Checkpoint();
  s.Remove(2);  // not positive: retained with a mesh failure
  s.Remove(0);  // positive: forgotten
  for (int i = 0; i < 9; i++) {
    s.Advance(1s);
    s.Refresh();
    s.Checkpoint();  // decay; the retained peer expires after 7 s
  }
  s.Compare();
}

TEST(PeerScoreInterop, RandomScriptsMatchTheJsScorer) {
  if (!testkit::HaveInterop()) GTEST_SKIP() << "interop peers not installed";
  const std::vector<std::string> topics = {"t", "u", "x"};
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The standard fixes the output of mt19937 but not that of its distributions, so a plain
    // remainder keeps the sequence of operations the same on every platform for a given seed.
    std::mt19937 rng(seed);
    auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    Script s(PeerAddrs());
    for (size_t p = 0; p < s.peers(); p++) s.Add(p);
    std::vector<bool> gone(s.peers(), false);
    for (int step = 0; step < 400; step++) {
      // All three numbers are drawn at each step, used or not, in separate statements so that
      // their order is fixed.
      const size_t p = below(s.peers());
      const size_t q = below(s.peers());
      const int dice = static_cast<int>(below(100));
      // The bounds are cumulative: a dice of 0 to 19 sends a new message, 20 to 29 grafts, 30 to
      // 36 prunes, and 78 to 99 takes a checkpoint.
      if (dice < 20) {
        size_t m = s.NewMsg(topics[below(topics.size())]);
        s.Validate(p, m);
        // Up to two copies before the verdict and up to two after it. The sender may be drawn
        // again, so a peer repeating its own message is covered too.
        for (size_t k = below(3); k > 0; k--) s.Duplicate(below(s.peers()), m);
        const int verdict = static_cast<int>(below(100));
        if (verdict < 60) {
          s.Deliver(p, m);
        } else if (verdict < 80) {
          s.Reject(p, m, "reject");
        } else if (verdict < 90) {
          s.Reject(p, m, "ignore");
        } else if (verdict < 95) {
          s.Reject(p, m, "error");
        } else {
          s.Reject(p, m, "blacklisted");
        }
        for (size_t k = below(3); k > 0; k--) s.Duplicate(below(s.peers()), m);
      } else if (dice < 30) {
        s.Graft(p, topics[below(topics.size())]);
      } else if (dice < 37) {
        s.Prune(p, topics[below(topics.size())]);
      } else if (dice < 47) {
        s.Advance(std::chrono::seconds(1 + below(3)));
      } else if (dice < 57) {
        s.Refresh();
      } else if (dice < 62) {
        s.Penalty(p, 1 + static_cast<int>(below(3)));
      } else if (dice < 64) {
        // Only Remove looks at `gone`. Other events still name departed peers, and both scorers
        // have to treat those alike.
        if (!gone[q]) {
          gone[q] = true;
          s.Remove(q);
        }
      } else if (dice < 78) {
        // Any earlier message can come back, whatever its verdict and however long ago it was. The
        // check also keeps below() from dividing by zero.
        if (s.messages() > 0) s.Duplicate(p, below(s.messages()));
      } else {
        s.Checkpoint();
      }
    }
    s.Compare();
  }
}

}  // namespace
}  // namespace corvex::relay::network::pubsub
