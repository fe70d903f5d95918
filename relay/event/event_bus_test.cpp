/*
 * Pins the contract of the event bus as its callers see it: handlers for one event run in the
 * order they were added, payloads reach them as shared objects, and the bus set as the service is
 * the one handed back. Each test makes its own bus, so registrations do not leak between them.
 */
#include "relay/event/event_bus.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvex::relay::event {
namespace {

TEST(EventBus, HandlersRunInRegistrationOrderOncePerRegistration) {
  auto bus = NewEventBus();
  std::vector<std::string> calls;
  auto a = [&](const std::string& id) { calls.push_back("a:" + id); };
  bus->On<EventDownloadStart>(a);
  bus->On<EventDownloadStart>([&](const std::string& id) { calls.push_back("b:" + id); });
  // Registering the same callable again adds a second call instead of replacing the first, hence
  // three handlers and a trailing a:s1.
  bus->On<EventDownloadStart>(a);
  bus->On<EventDownloadEnd>([&](const std::string& id) { calls.push_back("end:" + id); });

  bus->Trigger<EventDownloadStart>("s1");
  EXPECT_EQ(calls, (std::vector<std::string>{"a:s1", "b:s1", "a:s1"}));

  calls.clear();
  bus->Trigger<EventPublishNewSegment>(42);  // nothing registered: a no-op
  bus->Trigger<EventPublishEnd>({});
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(bus->HandlerCount(EventPublishEnd), 0u);
  EXPECT_EQ(bus->HandlerCount(EventDownloadStart), 3u);
}

TEST(EventBus, RecordPayloadsArriveByReferenceAndCanBeKept) {
  auto bus = NewEventBus();
  DescriptionRef kept;
  std::shared_ptr<const EventDownloadNewSegmentPayload> seg;
  bus->On<EventPublishStart>([&](const DescriptionRef& d) { kept = d; });
  bus->On<EventDownloadNewSegment>([&](const auto& p) { seg = p; });

  auto desc = std::make_shared<dozize::proto::StreamDescription>();
  desc->name = "n";
  bus->Trigger<EventPublishStart>(desc);
  // Comparing pointers proves that the handler got the very object that was triggered, not a copy.
  EXPECT_EQ(kept.get(), desc.get());

  bus->Trigger<EventDownloadNewSegment>(std::make_shared<EventDownloadNewSegmentPayload>(
      EventDownloadNewSegmentPayload{"s", 10, DurationMillis(2.5)}));
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->Duration, 2500);
  // Fractions are cut, not rounded: 0.9999 seconds is 999.9 milliseconds and yields 999.
  EXPECT_EQ(DurationMillis(0.9999), 999);
  // Durations no conversion may take out of range: saturated, and NaN as 0.
  EXPECT_EQ(DurationMillis(1e300), INT64_MAX);
  EXPECT_EQ(DurationMillis(INFINITY), INT64_MAX);
  EXPECT_EQ(DurationMillis(-INFINITY), INT64_MIN);
  EXPECT_EQ(DurationMillis(std::nan("")), 0);
}

TEST(EventBus, ServiceIsPublishedOnce) {
  auto bus = NewEventBus();
  SetService(bus);
  EXPECT_EQ(Service().get(), bus.get());
}

}  // namespace
}  // namespace corvex::relay::event
