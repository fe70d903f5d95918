#include "relay/chat/chat_message.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "platform/text/utf8.h"
#include "relay/common/json_string.h"
#include "relay/common/proto/pb.h"

namespace corvex::relay::chat {

const Error ErrNotUtf8("text is not UTF-8");
const Error ErrLongMessage("message body too long");

Expected<ChatEntry> ReadChatLine(std::span<const uint8_t> data, common::WallTime now) {
  common::proto::Chat m;
  if (auto st = m.Unmarshal(data); !st) return Fail(st.error());
  if (m.body.size() > kMaxReceivedBody) return Fail(ErrLongMessage);
  // Lines reach the web page and the JSON-RPC answers as text; bytes that are not UTF-8
  // would only be mangled there.
  for (const std::string* t : {&m.uuid, &m.channel, &m.from, &m.body}) {
    if (!text::IsUtf8(*t)) return Fail(ErrNotUtf8);
  }
  // The clock holds about 292 years either side of 1970 in nanoseconds; a peer's seconds
  // beyond that are held at its ends rather than overflowing.
  using std::chrono::system_clock;
  constexpr int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count() - 1;
  const int64_t sent = std::clamp<int64_t>(m.sentAt, -kMaxSeconds, kMaxSeconds);
  return ChatEntry{
      .From = std::move(m.from),
      .ChannelID = std::move(m.channel),
      .Body = std::move(m.body),
      .ReceivedAt = now,
      .SentAt = common::WallTime::Local(system_clock::time_point(std::chrono::seconds(sent))),
      .UUID = std::move(m.uuid)};
}

}  // namespace corvex::relay::chat
