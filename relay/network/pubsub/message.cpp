/*
 * Builds the default message ID by joining author and sequence bytes without a separator; the
 * payload and topics play no part in it.
 */
#include "relay/network/pubsub/message.h"

namespace corvex::relay::network::pubsub {

std::string DefaultMsgIdFn(const pb::Message& m) {
  auto from = m.GetFrom();
  auto seqno = m.GetSeqno();
  std::string id;
  id.reserve(from.size() + seqno.size());
  id.append(reinterpret_cast<const char*>(from.data()), from.size());
  id.append(reinterpret_cast<const char*>(seqno.data()), seqno.size());
  return id;
}

}  // namespace corvex::relay::network::pubsub
