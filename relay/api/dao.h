// DAO: the followed streams in the node's LevelDB store, one record:
//   key    "/api/stream_followed" (those 20 bytes)
//   value  the encoded `FollowedStream` message: the stream IDs in the order they were
//          added (field 1, repeated text)
//
// Thread safety: as the store's. Read-change-write sequences are the caller's to
// serialise (the API's follow methods hold their mutex across them).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "chain/store/database/database.h"
#include "platform/error/error.h"

namespace corvex::relay::api {

inline constexpr std::string_view kStreamFollowedKey = "/api/stream_followed";

class DAO {
 public:
  // *db must outlive the DAO.
  explicit DAO(database::Database* db) : db_(db) {}
  DAO(const DAO&) = delete;
  DAO& operator=(const DAO&) = delete;

  // The stored list. A missing record, and any other read failure of the store, gives an
  // empty list; a record that does not decode gives the decoding error.
  Expected<std::vector<std::string>> GetStreamFollowed();
  // Replaces the record (a plain, unsynced write).
  Status SetStreamFollowed(const std::vector<std::string>& ids);
  static std::span<const uint8_t> GetStreamFollowedKey();

 private:
  database::Database* db_;
};

}  // namespace corvex::relay::api
