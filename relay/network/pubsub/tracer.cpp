#include "relay/network/pubsub/tracer.h"

namespace corvex::relay::network::pubsub {

void pubsubTracer::ValidateMessage(const Message& m) {
  if (Own(m)) return;
  for (auto& t : internal_) t->ValidateMessage(m);
}
void pubsubTracer::RejectMessage(const Message& m, std::string_view reason) {
  if (Own(m)) return;
  for (auto& t : internal_) t->RejectMessage(m, reason);
}
void pubsubTracer::DuplicateMessage(const Message& m) {
  if (Own(m)) return;
  for (auto& t : internal_) t->DuplicateMessage(m);
}
void pubsubTracer::DeliverMessage(const Message& m) {
  if (Own(m)) return;
  for (auto& t : internal_) t->DeliverMessage(m);
}
void pubsubTracer::AddPeer(const PeerId& p, const std::string& protocol) {
  for (auto& t : internal_) t->AddPeer(p, protocol);
}
void pubsubTracer::RemovePeer(const PeerId& p) {
  for (auto& t : internal_) t->RemovePeer(p);
}
void pubsubTracer::Join(const std::string& topic) {
  for (auto& t : internal_) t->Join(topic);
}
void pubsubTracer::Leave(const std::string& topic) {
  for (auto& t : internal_) t->Leave(topic);
}
void pubsubTracer::Graft(const PeerId& p, const std::string& topic) {
  for (auto& t : internal_) t->Graft(p, topic);
}
void pubsubTracer::Prune(const PeerId& p, const std::string& topic) {
  for (auto& t : internal_) t->Prune(p, topic);
}

}  // namespace corvex::relay::network::pubsub
