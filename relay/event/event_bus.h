// EventBus: the relay node's in-process, synchronous media-session events, raised by the
// live media path and handled by the metrics reporter and the directory client.
//
// Each kind has one payload type (PayloadOf<K>), checked when a handler is registered and
// when an event is raised, so a handler can never receive a payload of another type:
//
//   bus.On<EventDownloadStart>([this](const std::string& id) { onDownloadStart(id); });
//   bus.Trigger<EventDownloadStart>(stream_id);
//
// Trigger runs every handler of the kind, in registration order, on the caller's thread,
// and returns when the last one has returned. A handler registered twice runs twice; a
// kind with no handler is a no-op; nothing is ever unregistered.
//
// Thread safety: no lock. On() is called only during start-up, before any event is
// raised; after that the bus is only read, and Trigger may run on many threads at once.
// Handlers serialise themselves.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "relay/dozize/proto/message.h"

namespace corvex::relay::event {

using Event = int64_t;
inline constexpr Event EventPublishStart = 0;
inline constexpr Event EventPublishEnd = 1;
inline constexpr Event EventPublishNewSegment = 2;
inline constexpr Event EventPublishInfoUpdate = 3;
inline constexpr Event EventDownloadStart = 4;
inline constexpr Event EventDownloadEnd = 5;
inline constexpr Event EventDownloadNewSlice = 6;
inline constexpr Event EventDownloadNewSegment = 7;

struct EventDownloadNewSlicePayload {
  std::string StreamID;  // the joined stream
  uint64_t Size = 0;     // bytes of the slice's data
};

struct EventDownloadNewSegmentPayload {
  std::string StreamID;
  uint64_t Size = 0;     // bytes of the whole segment's data
  int64_t Duration = 0;  // milliseconds; see DurationMillis
};

// A segment duration in seconds as the payload carries it: times 1000, truncated toward 0.
// Past the 64-bit range it saturates, and NaN gives 0, so that no value converts out of
// range.
inline int64_t DurationMillis(double seconds) {
  const double ms = std::trunc(seconds * 1000);
  if (ms >= 9.2e18) return INT64_MAX;
  if (ms <= -9.2e18) return INT64_MIN;
  return std::isnan(ms) ? 0 : static_cast<int64_t>(ms);
}

// The empty payload of EventPublishEnd.
struct NoPayload {};

// Record payloads are built fresh for one event and never changed afterwards; handlers
// may keep the reference.
using DescriptionRef = std::shared_ptr<const dozize::proto::StreamDescription>;

template <Event K>
struct PayloadType;
template <>
struct PayloadType<EventPublishStart> {
  using type = DescriptionRef;
};
template <>
struct PayloadType<EventPublishEnd> {
  using type = NoPayload;
};
template <>
struct PayloadType<EventPublishNewSegment> {
  using type = uint64_t;
};
template <>
struct PayloadType<EventPublishInfoUpdate> {
  using type = DescriptionRef;
};
template <>
struct PayloadType<EventDownloadStart> {
  using type = std::string;
};
template <>
struct PayloadType<EventDownloadEnd> {
  using type = std::string;
};
template <>
struct PayloadType<EventDownloadNewSlice> {
  using type = std::shared_ptr<const EventDownloadNewSlicePayload>;
};
template <>
struct PayloadType<EventDownloadNewSegment> {
  using type = std::shared_ptr<const EventDownloadNewSegmentPayload>;
};
template <Event K>
using PayloadOf = typename PayloadType<K>::type;

template <Event K>
using Handler = std::function<void(const PayloadOf<K>&)>;

class EventBus {
 public:
  EventBus() = default;
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  template <Event K>
  void On(Handler<K> h) {
    handlers_[K].push_back(
        [h = std::move(h)](const void* payload) { h(*static_cast<const PayloadOf<K>*>(payload)); });
  }

  template <Event K>
  void Trigger(const PayloadOf<K>& payload) const {
    auto it = handlers_.find(K);
    if (it == handlers_.end()) return;
    for (const auto& h : it->second) h(&payload);
  }

  // Number of handlers registered for `kind` (0 when none).
  size_t HandlerCount(Event kind) const {
    auto it = handlers_.find(kind);
    return it == handlers_.end() ? 0 : it->second.size();
  }

 private:
  // Erased only here: On<K> and Trigger<K> agree on the type behind the pointer.
  std::map<Event, std::vector<std::function<void(const void*)>>> handlers_;
};

std::shared_ptr<EventBus> NewEventBus();

// The process-wide bus, set once during start-up before any raiser starts; null before.
std::shared_ptr<EventBus> Service();
void SetService(std::shared_ptr<EventBus> bus);

}  // namespace corvex::relay::event
