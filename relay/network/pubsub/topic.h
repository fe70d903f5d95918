// Topic, Subscription and TopicEventHandler: the user's side of an engine.
//
// A Topic is the handle of a joined topic name: it publishes, subscribes, relays and
// closes. It is open from Join until a successful Close; after that every operation but
// Close and ListPeers fails with ErrTopicClosed, and the name can be joined afresh. Its
// readers-writer lock orders operations against Close: Subscribe, Publish, Relay,
// EventHandler and ListPeers hold it shared for their whole hand-over, Close holds it
// exclusively, so Close waits for publishes in flight.
//
// A Subscription holds a queue of 32 delivered messages. The engine offers messages to it
// without waiting: a reader 32 messages behind loses messages rather than slowing the
// node. Cancel is handled on the event loop, which closes the queue; Next returns what was
// queued before and then ErrSubscriptionCancelled. The engine's stop leaves queues open, so
// Next then waits until its own context ends. Several threads may call Next; each message
// goes to one of them.
//
// A TopicEventHandler reports peers joining and leaving the topic; a join and a leave of
// one peer that nobody read cancel out.
//
// Thread safety: every method may be called from any thread. None may be called after the
// engine is destroyed.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/sync/chan.h"
#include "platform/sync/context.h"
#include "relay/network/pubsub/discovery.h"
#include "relay/network/pubsub/message.h"

namespace corvex::relay::network::pubsub {

class PubSub;
class Topic;

extern const Error ErrTopicClosed;            // "this Topic is closed, try opening a new one"
extern const Error ErrSubscriptionCancelled;  // "subscription cancelled"

enum class EventType { PeerJoin = 0, PeerLeave = 1 };

struct PeerEvent {
  EventType Type;
  PeerId Peer;
};

class TopicEventHandler {
 public:
  TopicEventHandler(const TopicEventHandler&) = delete;
  TopicEventHandler& operator=(const TopicEventHandler&) = delete;

  Expected<PeerEvent> NextPeerEvent(const sync::Context& ctx);
  void Cancel();

 private:
  friend class Topic;
  friend class PubSub;
  TopicEventHandler(std::shared_ptr<Topic> t) : topic_(std::move(t)) {}
  void sendNotification(const PeerEvent& evt);

  std::weak_ptr<Topic> topic_;
  std::mutex evtLogMx_;
  std::map<PeerId, EventType> evtLog_;
  sync::Chan<bool> evtLogCh_{1};
};

// What a publish may ask for besides sending: `ready`, when set, holds the publish until
// the router says it is ready for the topic, searching for the topic's peers meanwhile.
struct PublishOptions {
  RouterReady ready;
};
// An option of Publish; the first failing one fails the publish, and nothing is sent.
using PubOpt = std::function<Status(PublishOptions*)>;
PubOpt WithReadiness(RouterReady ready);

// Withdraws one relay registration; calling it again does nothing.
using RelayCancelFunc = std::function<void()>;

class Subscription {
 public:
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  const std::string& Topic() const { return topic_; }
  // The next delivered message; ErrSubscriptionCancelled once cancelled and drained, or
  // the context's error.
  Expected<MessagePtr> Next(const sync::Context& ctx);
  // Returns once the event loop took the request, or at once when the engine has stopped.
  void Cancel();

 private:
  friend class PubSub;
  friend class pubsub::Topic;
  Subscription(std::string topic, PubSub* p) : topic_(std::move(topic)), p_(p) {}

  std::string topic_;
  PubSub* p_;
  sync::Chan<MessagePtr> ch_{32};
  Error err_;  // written by the event loop before it closes ch_
};

class Topic : public std::enable_shared_from_this<Topic> {
 public:
  Topic(const Topic&) = delete;
  Topic& operator=(const Topic&) = delete;

  const std::string& String() const { return topic_; }
  Expected<std::shared_ptr<Subscription>> Subscribe();
  // Success means the event loop took the message. `ctx` bounds only the wait for
  // readiness that an option asks for: its end fails the publish with its error.
  Status Publish(const sync::Context& ctx, std::span<const uint8_t> data,
                 const std::vector<PubOpt>& opts = {});
  // The same for data the caller gives up: it becomes the message's data as it is, which
  // spares a large message a copy.
  Status Publish(const sync::Context& ctx, pb::Bytes&& data, const std::vector<PubOpt>& opts = {});
  Status Close();
  Expected<RelayCancelFunc> Relay();
  std::vector<PeerId> ListPeers();
  Expected<std::shared_ptr<TopicEventHandler>> EventHandler();

 private:
  friend class PubSub;
  friend class TopicEventHandler;
  Topic(PubSub* p, std::string topic) : p_(p), topic_(std::move(topic)) {}
  void sendNotification(const PeerEvent& evt);

  PubSub* p_;
  std::string topic_;
  std::shared_mutex evtHandlerMux_;
  std::set<std::shared_ptr<TopicEventHandler>> evtHandlers_;
  std::shared_mutex mux_;
  bool closed_ = false;
};

}  // namespace corvex::relay::network::pubsub
