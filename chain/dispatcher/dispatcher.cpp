/*
 * Hands chain sync requests and data records to up to two peer networks, either of which may be
 * null. Each outgoing record is first rendered as text for the log, then wrapped in a const
 * message, and Send delivers it to the named peers or, when none are named, broadcasts it by the
 * route chosen for its kind. Start gives both networks one cancellable context, Stop cancels it
 * and Wait blocks on the networks. The mutex guards the stored context and its cancel function,
 * which Start writes and Stop reads.
 */
#include "chain/dispatcher/dispatcher.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <tuple>
#include <utility>

#include "chain/common/channel_id.h"
#include "chain/dispatcher/logger.h"

namespace corvex::dispatcher {
namespace {

using p2p::types::Message;

// The records' text forms in the debug line of a refused send: the fields in order,
// texts as they are and the payload as upper-case hex.
std::string RecordText(const netsync::InventoryRequest& r) {
  // Doubled braces print as one, so starts a and b with end c on channel ID give {ID [a b] c}.
  return fmt::format("{{{} [{}] {}}}", r.ChannelID, fmt::join(r.Starts, " "), r.End);
}
std::string RecordText(const netsync::InventoryResponse& r) {
  return fmt::format("{{{} [{}]}}", r.ChannelID, fmt::join(r.Entries, " "));
}
std::string RecordText(const netsync::DataRequest& r) {
  return fmt::format("{{{} [{}]}}", r.ChannelID, fmt::join(r.Entries, " "));
}
std::string RecordText(const netsync::DataResponse& r) {
  return fmt::format("{{{} {}}}", r.ChannelID, r.Payload.String());
}

template <class Record>
std::shared_ptr<const Message> MakeMessage(Record record) {
  auto msg = std::make_shared<Message>();
  // The channel is copied out before the record is moved into Content; after the move its fields
  // could no longer be relied on.
  msg->ChannelID = record.ChannelID;
  msg->Content = std::move(record);
  return msg;
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<p2p::Network> p2pnet, std::shared_ptr<LibP2PNetwork> p2plnet,
                       config::Reader* cfg)
    : p2pnet_(std::move(p2pnet)), p2plnet_(std::move(p2plnet)), cfg_(cfg) {}

// Cancels but does not wait; an owner that needs the networks finished calls Wait before
// destruction.
Dispatcher::~Dispatcher() { Stop(); }

Status Dispatcher::Start(const sync::Context& ctx) {
  sync::Context child;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::tie(ctx_, cancel_) = sync::WithCancel(ctx);
    // The networks start from a local copy, outside the lock, so Stop can take the mutex and
    // cancel while a network's Start is still running.
    child = ctx_;
  }
  if (p2pnet_) {
    // A failure here returns at once and the second network is not started.
    if (auto st = p2pnet_->Start(child); !st) return st;
  }
  if (p2plnet_) return p2plnet_->Start(child);
  return {};
}

void Dispatcher::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  // cancel_ is empty until Start, so an earlier Stop does nothing. It stays set afterwards, so the
  // destructor calls it again after an explicit Stop.
  if (cancel_) cancel_();
}

void Dispatcher::Wait() {
  if (p2pnet_) p2pnet_->Wait();
  if (p2plnet_) p2plnet_->Wait();
  wg_.Wait();
}

std::string Dispatcher::ID() {
  if (p2pnet_) return p2pnet_->ID();
  if (p2plnet_) return p2plnet_->ID();
  return "";
}

// Prefers the networks in the opposite order to ID(): with both present the two methods ask
// different networks, with only one they give the same answer.
std::string Dispatcher::LibP2PID() {
  if (p2plnet_) return p2plnet_->ID();
  if (p2pnet_) return p2pnet_->ID();
  return "";
}

// The lists are not merged: with both networks present only p2pnet_ is asked, and the same holds
// for PeerURLs and PeerExists.
std::vector<std::string> Dispatcher::Peers(bool skipNimbarNode) {
  if (p2pnet_) return p2pnet_->Peers(skipNimbarNode);
  if (p2plnet_) return p2plnet_->Peers(skipNimbarNode);
  return {};
}

std::vector<std::string> Dispatcher::PeerURLs(bool skipNimbarNode) {
  if (p2pnet_) return p2pnet_->PeerURLs(skipNimbarNode);
  if (p2plnet_) return p2plnet_->PeerURLs(skipNimbarNode);
  return {};
}

bool Dispatcher::PeerExists(const std::string& peerID) {
  if (p2pnet_) return p2pnet_->PeerExists(peerID);
  if (p2plnet_) return p2plnet_->PeerExists(peerID);
  return false;
}

void Dispatcher::GetInventory(const std::vector<std::string>& peerIDs,
                              netsync::InventoryRequest req) {
  // Rendered in its own statement because the evaluation order of call arguments is unspecified;
  // inside the call it might read a record already moved from.
  auto text = RecordText(req);
  Send(peerIDs, MakeMessage(std::move(req)), std::move(text), Route::kNeighbors, true);
}

void Dispatcher::SendInventory(const std::vector<std::string>& peerIDs,
                               netsync::InventoryResponse resp) {
  auto text = RecordText(resp);
  Send(peerIDs, MakeMessage(std::move(resp)), std::move(text), Route::kNeighbors, false);
}

void Dispatcher::GetData(const std::vector<std::string>& peerIDs, netsync::DataRequest req) {
  auto text = RecordText(req);
  Send(peerIDs, MakeMessage(std::move(req)), std::move(text), Route::kNeighbors, true);
}

// The route and skip flag chosen here matter only when peerIDs is empty. Headers go to all with
// skip off, proposals and votes to neighbors with skip off, ChannelIDSentrix to neighbors with
// skip on, and other channels keep the defaults, all with skip on.
void Dispatcher::SendData(const std::vector<std::string>& peerIDs, netsync::DataResponse resp) {
  Route route = Route::kAll;
  bool skip = true;
  switch (resp.ChannelID) {
    case common::ChannelIDHeader:
      skip = false;
      break;
    case common::ChannelIDProposal:
    case common::ChannelIDOstrelVote:
      route = Route::kNeighbors;
      skip = false;
      break;
    case common::ChannelIDSentrix:
      route = Route::kNeighbors;
      break;
    default:
      break;
  }
  auto text = RecordText(resp);
  Send(peerIDs, MakeMessage(std::move(resp)), std::move(text), route, skip);
}

void Dispatcher::Send(const std::vector<std::string>& peerIDs, std::shared_ptr<const Message> msg,
                      std::string recordText, Route route, bool skipNimbarNode) {
  if (!peerIDs.empty()) {
    auto text = std::make_shared<const std::string>(std::move(recordText));
    // The TCP network's Send never waits (it queues on the peer's own bounded send queue),
    // so the peers are served here in turn, on the caller's thread.
    for (const auto& id : peerIDs) {
      if (p2pnet_ && !p2pnet_->Send(id, *msg)) {
        // Per peer within a budget: a stalled peer refuses every message forwarded to it.
        Logger().Limited(id).Debugf("Failed to send message to [{}]: {}, {}", id, msg->ChannelID,
                                    *text);
      }
      // Each id is tried on both networks, whatever the first one returned; only a refusal by
      // p2pnet_ is logged.
      if (p2plnet_) p2plnet_->Send(id, *msg);
    }
    return;
  }
  if (route == Route::kAll) {
    if (p2pnet_) p2pnet_->Broadcast(*msg, skipNimbarNode);
    if (p2plnet_) p2plnet_->Broadcast(*msg, skipNimbarNode);
    return;
  }
  // Read on each neighbor broadcast, so cfg_ must be usable by then. The limit goes to each
  // network separately: a value of 10 is passed to both, not split between them.
  const int64_t maxPeers = cfg_->GetInt("p2p.maxNumPeersToBroadcast");
  if (p2pnet_) p2pnet_->BroadcastToNeighbors(*msg, maxPeers, skipNimbarNode);
  if (p2plnet_) p2plnet_->BroadcastToNeighbors(*msg, maxPeers, skipNimbarNode);
}

}  // namespace corvex::dispatcher
