/*
 * Reads and writes the nickname record, with both directions taking the key from one function so
 * that they cannot drift apart.
 */
#include "relay/chat/dao.h"

#include "relay/chat/log.h"

namespace corvex::relay::chat {

namespace {
constexpr char kNicknameKey[] = "/chat/nickname";
}

std::span<const uint8_t> DAO::GetNicknameDBKey() {
  // sizeof counts the literal's closing zero, so 15 - 1 = 14 bytes; the array is static, so the
  // span stays valid.
  return {reinterpret_cast<const uint8_t*>(kNicknameKey), sizeof(kNicknameKey) - 1};
}

Expected<std::string> DAO::GetNickname() {
  auto v = db_->Get(GetNicknameDBKey());
  if (!v) return Fail(v.error());
  return std::string(v->begin(), v->end());
}

void DAO::SaveNickname(const std::string& nickname) {
  auto st = db_->Put(GetNicknameDBKey(),
                     {reinterpret_cast<const uint8_t*>(nickname.data()), nickname.size()});
  if (!st) Log().Info("Failed to save nickname: ", st.error());
}

}  // namespace corvex::relay::chat
