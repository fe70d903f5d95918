// DAO: the node's own stream description in its LevelDB store: one record under the key
// "/stream/info" (those 12 bytes), whose value is the encoded `StreamInfo` message.
//
// Thread safety: as the store's; the upload manager serialises writes.
#pragma once

#include <cstdint>
#include <span>

#include "chain/store/database/database.h"
#include "platform/error/error.h"
#include "relay/common/proto/pb.h"

namespace corvex::relay::media {

class DAO {
 public:
  // *db must outlive the DAO.
  explicit DAO(database::Database* db) : db_(db) {}
  DAO(const DAO&) = delete;
  DAO& operator=(const DAO&) = delete;

  // The stored description; store::ErrKeyNotFound when none is stored, a decoding error
  // as the codec gives it.
  Expected<common::proto::StreamInfo> GetStreamInfo();
  // Replaces the stored description (a plain, unsynced write).
  Status SaveStreamInfo(const common::proto::StreamInfo& info);
  static std::span<const uint8_t> GetStreamKey();

 private:
  database::Database* db_;
};

}  // namespace corvex::relay::media
