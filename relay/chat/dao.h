// DAO: the user's chat nickname in the node's LevelDB store, one record under the key
// "/chat/nickname" (those 14 bytes) holding the nickname's bytes.
//
// Thread safety: as the store's; the chat server's lock serialises its calls.
#pragma once

#include <span>
#include <string>

#include "chain/store/database/database.h"
#include "platform/error/error.h"

namespace corvex::relay::chat {

class DAO {
 public:
  // *db must outlive the DAO.
  explicit DAO(database::Database* db) : db_(db) {}
  DAO(const DAO&) = delete;
  DAO& operator=(const DAO&) = delete;

  // The stored nickname, or the store's error (store::ErrKeyNotFound when none is stored).
  Expected<std::string> GetNickname();
  // Writes the nickname; a store failure is logged at info level and not returned.
  void SaveNickname(const std::string& nickname);
  static std::span<const uint8_t> GetNicknameDBKey();

 private:
  database::Database* db_;
};

}  // namespace corvex::relay::chat
