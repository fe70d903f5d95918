/*
 * Keeps log entries in a circle of slots under one mutex: Write fills the slot at next_ and steps
 * on, and both output forms walk the circle from that same slot.
 */
#include "relay/common/buffer_logger.h"

#include "relay/common/json_string.h"

namespace corvex::relay::common {

void BufferLogger::Create(size_t slots) {
  std::lock_guard lock(mu_);
  exists_ = true;
  // At least one slot, since Write takes a remainder by the ring's size.
  ring_.assign(slots == 0 ? 1 : slots, std::nullopt);
  next_ = 0;
  counter_ = 0;
}

size_t BufferLogger::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  if (!exists_) return 0;
  ring_[next_] = BufferLoggerEntry{++counter_, std::string(p)};
  next_ = (next_ + 1) % ring_.size();
  return p.size();
}

// The caller holds mu_. Empty slots are skipped while the ring fills. With 3 slots and 4 writes
// next_ is 1, so the walk gives IDs 2, 3, 4.
template <class Fn>
void BufferLogger::ForEachOldestFirst(Fn fn) const {
  for (size_t i = 0; i < ring_.size(); i++) {
    const auto& slot = ring_[(next_ + i) % ring_.size()];
    if (slot) fn(*slot);
  }
}

std::string BufferLogger::String() const {
  std::lock_guard lock(mu_);
  std::string out;
  ForEachOldestFirst([&](const BufferLoggerEntry& e) { out += e.Buffer; });
  return out;
}

std::string BufferLogger::JSON() const {
  std::lock_guard lock(mu_);
  if (!exists_) return "";
  std::string out = "[";
  ForEachOldestFirst([&](const BufferLoggerEntry& e) {
    std::string_view data = e.Buffer;
    if (!data.empty() && data.back() == '\n') data.remove_suffix(1);
    if (out.size() > 1) out += ',';
    out += "{\"ID\":" + std::to_string(e.ID) + ",\"Data\":";
    AppendJSONString(&out, data, /*html_safe=*/true);
    out += '}';
  });
  out += ']';
  return out;
}

BufferLogger& BL() {
  static BufferLogger* ring = new BufferLogger();  // never destroyed: written until the end
  return *ring;
}

}  // namespace corvex::relay::common
