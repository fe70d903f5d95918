/*
 * Turns the followed list into one record and back. SetStreamFollowed replaces the whole list, so
 * changing one ID means reading the list first and writing all of it again.
 */
#include "relay/api/dao.h"

#include "relay/common/proto/pb.h"

namespace corvex::relay::api {

std::span<const uint8_t> DAO::GetStreamFollowedKey() {
  return {reinterpret_cast<const uint8_t*>(kStreamFollowedKey.data()), kStreamFollowedKey.size()};
}

Expected<std::vector<std::string>> DAO::GetStreamFollowed() {
  auto raw = db_->Get(GetStreamFollowedKey());
  if (!raw) return std::vector<std::string>{};
  common::proto::FollowedStream msg;
  if (auto st = msg.Unmarshal(*raw); !st) return Fail(st.error());
  // Moved explicitly, since a member of a local is not moved by a plain return.
  return std::move(msg.id);
}

Status DAO::SetStreamFollowed(const std::vector<std::string>& ids) {
  common::proto::FollowedStream msg;
  msg.id = ids;
  auto bytes = msg.Marshal();
  return db_->Put(GetStreamFollowedKey(), bytes);
}

}  // namespace corvex::relay::api
