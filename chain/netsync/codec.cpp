/*
 * Turns sync records into bytes and back, with the message ID tying both directions together.
 * Encoding finds the record's type, from the variant or from the any, and writes the ID before the
 * body. Decoding reads the ID first and lets it choose the record type for the rest. An RLP error
 * from either half is passed on as it came.
 */
#include "chain/netsync/codec.h"

#include <fmt/format.h>

#include <utility>

namespace corvex::netsync {

const Error ErrUnsupportedMessageType("Unsupported message type");
const Error ErrInvalidMessageSize("Invalid message size");
const Error ErrUnknownMessageID("Unknown message ID");

namespace {

template <class Record>
Expected<common::Bytes> EncodeWithID(MessageIDEnum id, const Record& record) {
  auto head = rlp::EncodeToBytes(id);
  if (!head) return Fail(head.error());
  auto body = rlp::EncodeToBytes(record);
  if (!body) return Fail(body.error());
  common::Bytes out(head->begin(), head->end());
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

template <class Record>
Expected<SyncMessage> DecodeRecord(std::span<const uint8_t> rest) {
  Record record;
  if (auto st = rlp::DecodeBytes(rest, &record); !st) return Fail(st.error());
  return SyncMessage(std::in_place_type<Record>, std::move(record));
}

Expected<common::Bytes> EncodeVariant(const SyncMessage& message) {
  return std::visit(
      [&](const auto& record) {
        // The variant's index doubles as the wire ID, so the alternatives of SyncMessage must stay
        // in the order of the ID values 0 to 3.
        return EncodeWithID(static_cast<MessageIDEnum>(message.index()), record);
      },
      message);
}

}  // namespace

Expected<common::Bytes> EncodeMessage(const std::any& message) {
  // The pointer form of any_cast gives null on a mismatch instead of throwing, and it matches the
  // exact type: a shared_ptr to a record falls through to the error.
  if (const auto* m = std::any_cast<SyncMessage>(&message)) return EncodeVariant(*m);
  if (const auto* r = std::any_cast<InventoryRequest>(&message)) {
    return EncodeWithID(MessageIDInventoryRequest, *r);
  }
  if (const auto* r = std::any_cast<InventoryResponse>(&message)) {
    return EncodeWithID(MessageIDInventoryResponse, *r);
  }
  if (const auto* r = std::any_cast<DataRequest>(&message)) {
    return EncodeWithID(MessageIDDataRequest, *r);
  }
  if (const auto* r = std::any_cast<DataResponse>(&message)) {
    return EncodeWithID(MessageIDDataResponse, *r);
  }
  return Fail(ErrUnsupportedMessageType);
}

Expected<SyncMessage> DecodeMessage(std::span<const uint8_t> raw) {
  // One byte for the ID and at least one for the record; the check also keeps first(1) within
  // bounds.
  if (raw.size() < 2) return Fail(ErrInvalidMessageSize);
  MessageIDEnum id = 0;
  if (auto st = rlp::DecodeBytes(raw.first(1), &id); !st) return Fail(st.error());
  std::span<const uint8_t> rest = raw.subspan(1);
  switch (id) {
    case MessageIDInventoryRequest:
      return DecodeRecord<InventoryRequest>(rest);
    case MessageIDInventoryResponse:
      return DecodeRecord<InventoryResponse>(rest);
    case MessageIDDataRequest:
      return DecodeRecord<DataRequest>(rest);
    case MessageIDDataResponse:
      return DecodeRecord<DataResponse>(rest);
    default:
      // The kind lets callers match with Is while the text carries the number.
      return Fail(
          Error::OfKind(ErrUnknownMessageID, fmt::format("Unknown message ID: {}", int(id))));
  }
}

}  // namespace corvex::netsync
