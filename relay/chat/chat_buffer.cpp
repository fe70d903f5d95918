#include "relay/chat/chat_buffer.h"

#include <algorithm>

namespace corvex::relay::chat {

void ChatBuffer::Add(ChatEntry entry) {
  slots_[pos_] = std::move(entry);
  pos_ = (pos_ + 1) % slots_.size();
}

std::vector<ChatEntry> ChatBuffer::Entries(const std::string& startUUID) const {
  std::vector<ChatEntry> out;
  const size_t n = slots_.size();
  const size_t newest = (pos_ + n - 1) % n;
  for (size_t i = newest;; i = (i + n - 1) % n) {
    if (!slots_[i]) break;
    out.push_back(*slots_[i]);
    // Back at the newest slot next: the whole ring is taken.
    if ((i + n - 1) % n == newest) break;
    // An empty start matches nothing, not a line that came without a UUID.
    if (!startUUID.empty() && slots_[i]->UUID == startUUID) break;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace corvex::relay::chat
