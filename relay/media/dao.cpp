/*
 * Keeps one encoded StreamInfo under a fixed key, so each save replaces the last.
 */
#include "relay/media/dao.h"

namespace corvex::relay::media {

namespace {
constexpr char kStreamInfoKey[] = "/stream/info";
}

std::span<const uint8_t> DAO::GetStreamKey() {
  // The array's size includes the terminating NUL, which is left out of the key: 13 - 1 = 12
  // bytes.
  return {reinterpret_cast<const uint8_t*>(kStreamInfoKey), sizeof(kStreamInfoKey) - 1};
}

Expected<common::proto::StreamInfo> DAO::GetStreamInfo() {
  auto v = db_->Get(GetStreamKey());
  if (!v) return Fail(v.error());
  common::proto::StreamInfo info;
  if (auto st = info.Unmarshal(*v); !st) return Fail(st.error());
  return info;
}

Status DAO::SaveStreamInfo(const common::proto::StreamInfo& info) {
  auto bytes = info.Marshal();
  return db_->Put(GetStreamKey(), bytes);
}

}  // namespace corvex::relay::media
