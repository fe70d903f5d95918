/*
 * Keeps the process-wide bus in one function-local atomic shared_ptr: SetService replaces it
 * whole, and each Service call returns its own counted reference.
 */
#include "relay/event/event_bus.h"

#include <atomic>

namespace corvex::relay::event {

namespace {
std::atomic<std::shared_ptr<EventBus>>& ServiceSlot() {
  static std::atomic<std::shared_ptr<EventBus>> slot;
  return slot;
}
}  // namespace

std::shared_ptr<EventBus> NewEventBus() { return std::make_shared<EventBus>(); }

std::shared_ptr<EventBus> Service() { return ServiceSlot().load(); }
void SetService(std::shared_ptr<EventBus> bus) { ServiceSlot().store(std::move(bus)); }

}  // namespace corvex::relay::event
