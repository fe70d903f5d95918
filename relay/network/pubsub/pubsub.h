// PubSub: the topic-based publish/subscribe engine of one overlay instance. It drives
// exactly one router, keeps the peer table (one outbound queue of RPCs per peer that
// speaks one of the router's protocols), which peers want which topics, the node's own
// topics, subscriptions and relays, and runs every incoming and every local message
// through admission (blacklist, signature policy, self-origin, the seen cache, the
// validation pipeline) before local delivery and the router.
//
// Threads. All of that state belongs to one event-loop thread. Other threads (callers,
// peer tasks, validation workers, router timers) hand it tasks through LoopQueue; a
// hand-over completes when the loop has taken the task, and the loop runs one task to
// completion before it takes the next, so whatever a completed hand-over changed is seen
// by every later request. Members marked "event loop only" may be called from the loop
// alone: by routers, and by tasks handed over with eval. The engine starts per peer an
// opener, a writer and an end-of-stream watcher, per inbound stream a reader (on the
// host's thread), per connection event and per announcement retry a short task, and the
// validation workers; all of them are the engine's own and end with it.
//
// Lifecycle. The engine runs from NewPubSub until its context ends: the loop then closes
// every peer queue (each writer closes its stream) and every later hand-over returns at
// once with the context's error. Destroying the engine ends its context too, resets its
// streams and waits for all of its threads. Topics, subscriptions and routers must not be
// used after the engine is destroyed.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/error/error.h"
#include "platform/libp2p/crypto/keys.h"
#include "platform/libp2p/host/host.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"
#include "platform/sync/retry_delay.h"
#include "platform/sync/task_group.h"
#include "relay/network/pubsub/blacklist.h"
#include "relay/network/pubsub/decode_budget.h"
#include "relay/network/pubsub/discovery.h"
#include "relay/network/pubsub/loop_queue.h"
#include "relay/network/pubsub/message.h"
#include "relay/network/pubsub/router.h"
#include "relay/network/pubsub/sign.h"
#include "relay/network/pubsub/time_cache.h"
#include "relay/network/pubsub/tracer.h"
#include "relay/network/pubsub/validation.h"

namespace corvex::relay::network::pubsub {

class Topic;
class Subscription;

// Each peer's outbound queue; the RPCs in it are shared and read-only.
using PeerQueue = sync::Chan<RPCPtr>;
using Stream = libp2p::host::YamuxStream;

// The largest RPC frame read from a peer; routers split what would reach it.
inline constexpr size_t kDefaultMaxMessageSize = 1 << 20;
inline constexpr size_t kDefaultPeerOutboundQueueSize = 32;
inline constexpr size_t kIncomingQueueSize = 32;
inline constexpr size_t kSendMsgQueueSize = 32;

// The interest peers announce is kept for a bounded number of topics: so many per peer and
// in all, each name at most so long. An honest peer announces the chat rooms and streams it
// follows; what lies beyond these bounds is not recorded (its RPC is handled otherwise).
inline constexpr size_t kMaxPeerTopics = 256;
inline constexpr size_t kMaxAnnouncedTopics = 16384;  // peer-topic pairs, all peers together
inline constexpr size_t kMaxTopicNameSize = 512;

// Decoded RPCs are bounded by what they cost in memory, not only by their frame's length: a
// frame whose RPC would take more than kMaxDecodedRPC once decoded is refused like an
// undecodable one (an honest megabyte of small messages takes about four), and decoded RPCs
// waiting for the event loop take at most kMaxDecodedPerPeer per peer and
// kMaxDecodedInFlight in all; past that, readers wait.
inline constexpr size_t kMaxDecodedRPC = 8 << 20;
inline constexpr size_t kMaxDecodedPerPeer = 16 << 20;
inline constexpr size_t kMaxDecodedInFlight = 64 << 20;

// Opens an outbound stream to a peer for the first of the protocols it accepts.
using StreamOpener = std::function<Expected<std::shared_ptr<Stream>>(
    const sync::Context&, const PeerId&, const std::vector<std::string>&)>;

// An option edits the engine under construction; the first failing one fails NewPubSub.
using Option = std::function<Status(PubSub*)>;

Option WithMessageSignaturePolicy(MessageSignaturePolicy policy);
Option WithMessageSigning(bool enabled);
Option WithStrictSignatureVerification(bool required);
// Installs topic discovery (built by its own code from a routing discovery and options).
Option WithDiscovery(std::shared_ptr<Discovery> d);
Option withInternalTracer(std::shared_ptr<internalTracer> t);
// Installs an outside observer that gets a structured record of every step (tracer.h).
Option WithEventTracer(std::shared_ptr<EventTracer> t);
// The clock of the seen-message cache (tests step it).
Option withSeenClock(NowFunction now);
// How outbound streams are opened; by default the host's NewStream (tests inject faults).
Option withStreamOpener(StreamOpener opener);
// Number of validation workers; by default one per logical processor.
Option withValidateWorkers(size_t n);

// How long a failed stream open waits before the next try while the peer stays
// connected: the first retry after 100 ms, each further one twice as long, at most 10 s;
// an opened stream starts the series again.
inline constexpr std::chrono::milliseconds kFirstOpenRetry{100};
inline constexpr std::chrono::milliseconds kMaxOpenRetry{10000};

class PubSub : private ValidationOwner {
 public:
  ~PubSub() override;
  PubSub(const PubSub&) = delete;
  PubSub& operator=(const PubSub&) = delete;

  friend Expected<std::unique_ptr<PubSub>> NewPubSub(const sync::Context& ctx,
                                                     libp2p::host::Host* host,
                                                     std::shared_ptr<PubSubRouter> rt,
                                                     std::vector<Option> opts);

  // --- user operations (any thread) ---
  // "topic already exists" when joined already; the context's error once stopped.
  Expected<std::shared_ptr<Topic>> Join(const std::string& topic);
  // Joins (reusing a joined topic) and subscribes.
  Expected<std::shared_ptr<Subscription>> Subscribe(const std::string& topic);
  Expected<std::shared_ptr<Subscription>> SubscribeByTopicDescriptor(const pb::TopicDescriptor& td);
  Status Publish(const std::string& topic, std::span<const uint8_t> data);
  std::vector<std::string> GetTopics();
  std::vector<PeerId> ListPeers(const std::string& topic);
  void BlacklistPeer(const PeerId& p);
  // `validator`: a Validator, a ValidatorEx, or a plain function of either shape; `opts`
  // set its deadline, concurrency and inline running (validation.h).
  Status RegisterTopicValidator(const std::string& topic, std::any validator,
                                const std::vector<ValidatorOpt>& opts = {});
  Status UnregisterTopicValidator(const std::string& topic);

  // --- for routers, discovery, topics and validation ---
  // Runs fn on the event loop; false (fn never runs) once the engine has stopped.
  bool eval(std::function<void()> fn);
  // Runs fn as one of the engine's tasks: it must end once ctx() ends (or its stop token
  // is set), and the engine waits for it before anything it owns goes away. An error of
  // kind sync::kErrThreadStart when no thread can be had; fn is then dropped unrun.
  [[nodiscard]] Status spawn(std::function<void(std::stop_token)> fn) {
    return tasks_.Go(std::move(fn));
  }
  [[nodiscard]] Status spawn(std::function<void()> fn) { return tasks_.Go(std::move(fn)); }
  libp2p::host::Host* host() const { return host_; }
  // The router the engine drives; its methods are for the event loop only.
  PubSubRouter* router() const { return rt_.get(); }
  const PeerId& ID() const { return signID_; }
  size_t maxMessageSize() const { return maxMessageSize_; }
  MsgIdFunction msgID() const { return msgID_; }
  pubsubTracer* tracer() const override { return tracer_.get(); }
  const sync::Context& ctx() const { return ctx_; }
  bool seenMessage(const std::string& id) const { return seenMessages_->Has(id); }
  bool markSeen(const std::string& id) override { return seenMessages_->Add(id); }
  // Eight bytes, big-endian: the next value of the engine's counter (atomic).
  pb::Bytes nextSeqno();
  MessageSignaturePolicy signPolicy() const { return signPolicy_; }
  const std::optional<libp2p::crypto::PrivateKey>& signKey() const { return signKey_; }
  const PeerId& signID() const { return signID_; }

  // Event loop only.
  const std::unordered_map<PeerId, std::shared_ptr<PeerQueue>>& peers() const { return peers_; }
  const std::map<std::string, std::set<PeerId>>& topics() const { return topics_; }
  const std::map<std::string, std::shared_ptr<Topic>>& myTopics() const { return myTopics_; }
  // Whether the node subscribes to or relays the topic.
  bool Interested(const std::string& topic) const {
    return mySubs_.count(topic) > 0 || myRelays_.count(topic) > 0;
  }
  // Admits a received message the router's AcceptMessage held back and now takes.
  void admitHeld(const MessagePtr& msg) { pushMsg(msg); }

 private:
  friend class Topic;
  friend class Subscription;
  friend Option WithMessageSignaturePolicy(MessageSignaturePolicy);
  friend Option WithMessageSigning(bool);
  friend Option WithStrictSignatureVerification(bool);
  friend Option WithDiscovery(std::shared_ptr<Discovery>);
  friend Option withInternalTracer(std::shared_ptr<internalTracer>);
  friend Option WithEventTracer(std::shared_ptr<EventTracer>);
  friend Option withSeenClock(NowFunction);
  friend Option withStreamOpener(StreamOpener);
  friend Option withValidateWorkers(size_t);

  PubSub(const sync::Context& ctx, libp2p::host::Host* host, std::shared_ptr<PubSubRouter> rt);

  // ValidationOwner
  const sync::Context& context() const override { return ctx_; }
  std::string MsgId(const pb::Message& m) const override { return msgID_(m); }
  void SendValidated(MessagePtr m) override;

  // Event loop (pubsub.cpp).
  void processLoop();
  void handleIncomingRPC(const RPCPtr& rpc);
  void pushMsg(const MessagePtr& msg);
  void publishMessage(const MessagePtr& msg);
  void announce(const std::string& topic, bool sub);
  void announceRetry(const PeerId& p, const std::string& topic, bool sub);
  void doAnnounceRetry(const PeerId& p, const std::string& topic, bool sub);
  void Reject(const Message& m, std::string_view reason);

  // Peer streams (peer_streams.cpp).
  void Connected(const PeerId& p);
  void handleNewStream(const std::shared_ptr<Stream>& s, const PeerId& peer);
  void handleNewPeer(const PeerId& p, std::shared_ptr<PeerQueue> q,
                     std::chrono::milliseconds delay);
  // What the writer and the end-of-stream watcher of one outbound stream share.
  struct StreamEnd;
  void handleSendingMessages(const std::shared_ptr<Stream>& s, const PeerId& p,
                             std::shared_ptr<PeerQueue> q, std::shared_ptr<StreamEnd> end);
  void handlePeerEOF(const std::shared_ptr<Stream>& s, const PeerId& p,
                     std::shared_ptr<StreamEnd> end);
  void handleNewPeers(const PeerId& p);
  void handleNewPeerStream(const std::shared_ptr<Stream>& s, const PeerId& p);
  void handleNewPeerError(const PeerId& p);
  void handlePeerDead(const PeerId& p, bool open_failed);
  void handleBlacklistPeer(const PeerId& p);
  void SpawnOpener(const PeerId& p, std::chrono::milliseconds delay);
  void ForgetPeer(const PeerId& p);
  // Records or removes a peer's announced interest in a topic (event loop).
  void PeerSubscribes(const PeerId& p, const std::string& topic);
  void PeerUnsubscribes(const PeerId& p, const std::string& topic);
  RPCPtr getHelloPacket() const;

  // Topics (topic.cpp).
  // The topic registered under the name, registering a new one when there is none.
  Expected<std::shared_ptr<Topic>> JoinOrReuse(const std::string& topic);
  void handleAddTopic(const std::shared_ptr<Topic>& t,
                      const std::shared_ptr<sync::Chan<std::shared_ptr<Topic>>>& resp);
  void handleRemoveTopic(const std::shared_ptr<Topic>& t,
                         const std::shared_ptr<sync::Chan<Status>>& resp);
  void handleAddSubscription(const std::shared_ptr<Subscription>& sub);
  void handleRemoveSubscription(const std::shared_ptr<Subscription>& sub);
  void handleAddRelay(const std::string& topic);
  void handleRemoveRelay(const std::string& topic);
  void NotifyPeer(const std::string& topic, const PeerId& p, bool join);
  void StartInterest(const std::string& topic);
  void EndInterest(const std::string& topic);

  // Fixed after construction.
  std::atomic<uint64_t> counter_;
  libp2p::host::Host* host_;
  std::shared_ptr<PubSubRouter> rt_;
  std::unique_ptr<ValidationPipeline> val_;
  size_t validateWorkers_ = 0;
  std::shared_ptr<Discovery> disc_;
  std::unique_ptr<pubsubTracer> tracer_;
  size_t maxMessageSize_ = kDefaultMaxMessageSize;
  size_t peerOutboundQueueSize_ = kDefaultPeerOutboundQueueSize;
  MsgIdFunction msgID_ = DefaultMsgIdFn;
  std::optional<libp2p::crypto::PrivateKey> signKey_;
  PeerId signID_;
  MessageSignaturePolicy signPolicy_ = kMsgSigning | kMsgVerification;
  StreamOpener opener_;
  std::vector<std::string> protocols_;

  sync::Context ctx_;
  sync::CancelFunc cancel_;
  // Ended only by the destructor: resets every stream so that no thread waits on a peer.
  sync::Context stop_ctx_;
  sync::CancelFunc stop_;

  LoopQueue loop_{kIncomingQueueSize, kSendMsgQueueSize};
  DecodeBudget decodeBudget_{kMaxDecodedPerPeer, kMaxDecodedInFlight};
  NowFunction seenClock_;
  std::unique_ptr<TimeCache> seenMessages_;

  // Event loop only.
  std::unordered_map<PeerId, std::shared_ptr<PeerQueue>> peers_;
  // Which peers announced which topics; a topic is listed while a peer announces it.
  std::map<std::string, std::set<PeerId>> topics_;
  // How many topics each peer announced, and all of them together (bounds above).
  std::unordered_map<PeerId, size_t> peerTopics_;
  size_t announced_ = 0;
  std::map<std::string, std::set<std::shared_ptr<Subscription>>> mySubs_;
  std::map<std::string, int> myRelays_;
  std::map<std::string, std::shared_ptr<Topic>> myTopics_;
  MapBlacklist blacklist_;
  // Delay of the next stream open per peer whose last open failed.
  std::unordered_map<PeerId, sync::RetryDelay> openRetry_;

  // Calls from the host (stream handlers, connection events) go through this, so that
  // none starts once the destructor has begun and the destructor waits for those running.
  struct HostGate;
  std::shared_ptr<HostGate> gate_;
  uint64_t connected_handler_ = 0;

  // Destroyed first, so every task ends while what it uses is alive.
  sync::TaskGroup tasks_;
};

Expected<std::unique_ptr<PubSub>> NewPubSub(const sync::Context& ctx, libp2p::host::Host* host,
                                            std::shared_ptr<PubSubRouter> rt,
                                            std::vector<Option> opts = {});

}  // namespace corvex::relay::network::pubsub
