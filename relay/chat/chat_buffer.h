// ChatBuffer: the last kChatBufferSize chat lines of one room, in a ring. Add fills the slot
// at the write position, overwriting the oldest line once the ring is full, and moves the
// position on. Entries(start) walks from the newest line towards older ones and stops at the
// first empty slot, after taking the whole ring, or after taking the line whose UUID is
// `start`; it gives the lines taken oldest first. So a known start UUID gives that line and
// every newer one, and an empty or forgotten one gives the whole ring.
//
// Thread safety: none; the chat server's lock guards every buffer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "relay/common/wall_time.h"

namespace corvex::relay::chat {

inline constexpr size_t kChatBufferSize = 8192;

// One received chat line; the API shows the fields under these names.
struct ChatEntry {
  std::string From;       // the sender's chat name
  std::string ChannelID;  // the room the message names (not always the room it came in)
  std::string Body;
  common::WallTime ReceivedAt;  // local clock when the reader took it
  common::WallTime SentAt;      // the message's `sentAt`, in the local zone
  std::string UUID;

  friend bool operator==(const ChatEntry&, const ChatEntry&) = default;
};

class ChatBuffer {
 public:
  explicit ChatBuffer(size_t size = kChatBufferSize) : slots_(size) {}

  void Add(ChatEntry entry);
  std::vector<ChatEntry> Entries(const std::string& startUUID) const;

 private:
  std::vector<std::optional<ChatEntry>> slots_;
  size_t pos_ = 0;  // the slot to fill next
};

}  // namespace corvex::relay::chat
