// Name lookups with a bound: a lookup that never answers holds the caller only until its
// deadline or its context's cancel, numeric hosts need no lookup, and lookups in flight
// are capped.
#include "platform/net/resolve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/net/errors.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "platform/sync/task_group.h"
#include "platform/testkit/testkit.h"

namespace corvex::net {
namespace {

using namespace std::chrono_literals;

// A lookup that answers only once released (as a resolver that does not answer would hold
// getaddrinfo). Its state lives as long as the lookups that use it; the destructor releases
// them and waits until the resolver has none left in flight.
class HangingLookup {
 public:
  ~HangingLookup() {
    Release();
    for (auto until = Clock::now() + 30s; LookupsInFlight() > 0 && Clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
  }
  Lookup Fn() {
    return [s = s_](const std::string&, uint16_t port, int) -> Expected<std::vector<Endpoint>> {
      std::unique_lock lock(s->mu);
      s->calls++;
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return s->released; });
      return std::vector<Endpoint>{{"127.0.0.1", port}};
    };
  }
  bool WaitCalls(int n) {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, 30s, [&] { return s_->calls >= n; });
  }
  int Calls() {
    std::lock_guard lock(s_->mu);
    return s_->calls;
  }
  void Release() {
    std::lock_guard lock(s_->mu);
    s_->released = true;
    s_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    int calls = 0;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

TEST(Resolve, ALookupThatHangsEndsTheWaitAtTheDeadlineOrTheCancel) {
  HangingLookup hang;
  {
    SCOPED_TRACE("step: the deadline");
    auto t0 = Clock::now();
    auto r = Resolve(sync::Context(), "directory.invalid", 8899, t0 + 1s, AF_UNSPEC, hang.Fn());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrTimeout)) << r.error().message();
    EXPECT_LT(Clock::now() - t0, 20s) << "the wait outlived its deadline";
  }
  {
    SCOPED_TRACE("step: the context");
    auto [ctx, cancel] = sync::WithCancel(sync::Context());
    sync::TaskGroup tasks;
    EXPECT_TRUE(tasks.Go([&, cancel = cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    }));
    auto r = Resolve(ctx, "directory.invalid", 8899, Clock::now() + 600s, AF_UNSPEC, hang.Fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), sync::kErrCanceled) << r.error().message();
  }
  {
    SCOPED_TRACE("step: a dial through the hanging lookup gives up in its time too");
    auto t0 = Clock::now();
    auto c = Dial(sync::Context(), "directory.invalid", 8899, 1s, AF_UNSPEC, hang.Fn());
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(kErrTimeout)) << c.error().message();
    EXPECT_LT(Clock::now() - t0, 20s);
  }
  EXPECT_EQ(hang.Calls(), 3);
}

TEST(Resolve, NumericHostsAndAnswersInTime) {
  Lookup never = [](const std::string&, uint16_t, int) -> Expected<std::vector<Endpoint>> {
    ADD_FAILURE() << "a numeric host was looked up";
    return Fail("looked up");
  };
  for (const auto& [host, want] : std::vector<std::pair<std::string, Endpoint>>{
           {"127.0.0.1", {"127.0.0.1", 80}}, {"::1", {"::1", 80}}}) {
    auto r = Resolve(sync::Context(), host, 80, Clock::now() + 1s, AF_UNSPEC, never);
    ASSERT_TRUE(r) << host << ": " << r.error().message();
    EXPECT_EQ(*r, std::vector<Endpoint>{want});
  }
  Lookup answers = [](const std::string& host, uint16_t port,
                      int) -> Expected<std::vector<Endpoint>> {
    if (host == "missing.invalid") return Fail("cannot resolve missing.invalid: not found");
    return std::vector<Endpoint>{{"127.0.0.2", port}, {"127.0.0.1", port}};
  };
  auto r = Resolve(sync::Context(), "named.invalid", 81, Clock::now() + 30s, AF_UNSPEC, answers);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1], (Endpoint{"127.0.0.1", 81}));
  auto missing =
      Resolve(sync::Context(), "missing.invalid", 81, Clock::now() + 30s, AF_UNSPEC, answers);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot resolve missing.invalid: not found");
  // The system's own lookup of a name every system knows, and the empty host, which is
  // this machine.
  for (const char* host : {"localhost", ""}) {
    auto local = Resolve(sync::Context(), host, 82, Clock::now() + 30s, AF_INET);
    ASSERT_TRUE(local) << "\"" << host << "\": " << local.error().message();
    EXPECT_EQ(local->front(), (Endpoint{"127.0.0.1", 82}));
  }
}

// Where no name server answers, the system's lookup still ends within its bound (the
// system's own would retry for 10 s a server), so its slot among the lookups in flight
// comes back. Run in a mount and network namespace of its own (the test binary runs
// itself there), whose resolv.conf names one server that takes queries and never answers.
TEST(Resolve, TheSystemLookupEndsWithinItsBoundWhenNoServerAnswers) {
  if (std::getenv("CORVEX_SILENT_NAME_SERVER")) {
    ASSERT_EQ(::system("mount -t tmpfs none /mnt && "
                       "echo 'nameserver 127.0.0.1' > /mnt/resolv.conf && "
                       "mount --bind /mnt/resolv.conf /etc/resolv.conf && ip link set lo up"),
              0)
        << "step: the namespace's resolv.conf";
    auto silent = UdpSocket::Bind(Endpoint{"127.0.0.1", 53});
    ASSERT_TRUE(silent) << "step: the silent name server: " << silent.error().message();
    const auto t0 = Clock::now();
    auto r = Resolve(sync::Context(), "directory.invalid", 8899, t0 + 60s);
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(r) << "a silent server answered";
    EXPECT_LT(took, 2 * kLookupTryTimeout * kLookupTries + 2s)
        << "step: the lookup took " << std::chrono::duration<double>(took).count() << " s";
    for (auto until = Clock::now() + 10s; LookupsInFlight() > 0 && Clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(LookupsInFlight(), 0u) << "step: the slot came back";
    return;
  }
  if (::geteuid() != 0 || !testkit::HaveProgram("unshare")) {
    GTEST_SKIP() << "needs root and unshare for a mount namespace";
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto r =
      testkit::Run({"env", "CORVEX_SILENT_NAME_SERVER=1", "unshare", "-m", "-n", self,
                    "--gtest_filter=Resolve.TheSystemLookupEndsWithinItsBoundWhenNoServerAnswers"},
                   "", true);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

TEST(Resolve, LookupsInFlightAreCapped) {
  sync::TaskGroup waiting;  // before the lookups: they end first, and with them the waits
  HangingLookup hang;
  ASSERT_EQ(LookupsInFlight(), 0u) << "lookups of another test still run";
  for (size_t i = 0; i < kMaxLookupsInFlight; i++) {
    EXPECT_TRUE(waiting.Go([&] {
      (void)Resolve(sync::Context(), "slow.invalid", 1, Clock::now() + 600s, AF_UNSPEC, hang.Fn());
    }));
  }
  ASSERT_TRUE(hang.WaitCalls(static_cast<int>(kMaxLookupsInFlight)));
  auto t0 = Clock::now();
  auto r =
      Resolve(sync::Context(), "one.more.invalid", 1, Clock::now() + 600s, AF_UNSPEC, hang.Fn());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("lookups in flight"), std::string::npos)
      << r.error().message();
  EXPECT_LT(Clock::now() - t0, 20s);
  hang.Release();
  waiting.Wait();
  auto again =
      Resolve(sync::Context(), "after.invalid", 1, Clock::now() + 30s, AF_UNSPEC, hang.Fn());
  EXPECT_TRUE(again) << "the cap is freed as lookups end";
}

}  // namespace
}  // namespace corvex::net
