#include "platform/net/accept_loop.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace corvex::net {
namespace {

using namespace std::chrono_literals;

// The connections a loop handed out, and a wait for their number.
struct Served {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<TcpConn>> conns;

  void Take(std::unique_ptr<TcpConn> c) {
    std::lock_guard lock(mu);
    conns.push_back(std::move(c));
    cv.notify_all();
  }
  bool WaitFor(size_t n, std::chrono::seconds bound = 60s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [&] { return conns.size() >= n; });
  }
  size_t size() {
    std::lock_guard lock(mu);
    return conns.size();
  }
};

std::unique_ptr<TcpListener> ListenLocal() {
  auto l = TcpListener::Listen({"127.0.0.1", 0});
  EXPECT_TRUE(l) << l.error().message();
  return std::move(*l);
}

std::unique_ptr<TcpConn> DialTo(const TcpListener& l) {
  auto c = Dial(sync::Context(), "127.0.0.1", l.addr().port, 30s);
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

TEST(AcceptLoop, ServesEachConnectionAndEndsWhenClosedOrCancelled) {
  for (bool by_cancel : {false, true}) {
    SCOPED_TRACE(by_cancel ? "cancel" : "close");
    auto l = ListenLocal();
    auto [ctx, cancel] = sync::WithCancel(sync::Context());
    Served served;
    Status end = Fail("not ended");
    std::jthread loop([&, &ctx = ctx] {
      end = AcceptLoop(*l, ctx, [&](std::unique_ptr<TcpConn> c) { served.Take(std::move(c)); });
    });
    auto a = DialTo(*l), b = DialTo(*l), c = DialTo(*l);
    ASSERT_TRUE(served.WaitFor(3)) << "step 1: three clients served";
    if (by_cancel) {
      cancel();
    } else {
      l->Close();
    }
    loop.join();
    EXPECT_TRUE(end) << "step 2: the end is no failure: " << end.error().message();
    cancel();
  }
}

TEST(AcceptLoop, CapHoldsTheNextClientUntilAServedOneCloses) {
  auto l = ListenLocal();
  Served served;
  std::jthread loop([&] {
    (void)AcceptLoop(*l, sync::Context(),
                     [&](std::unique_ptr<TcpConn> c) { served.Take(std::move(c)); },
                     {.max_connections = 2});
  });
  auto a = DialTo(*l), b = DialTo(*l);
  ASSERT_TRUE(served.WaitFor(2)) << "step 1: two clients served";
  auto c = DialTo(*l);  // completes in the listen queue, but is not taken at the cap
  EXPECT_FALSE(served.WaitFor(3, 1s)) << "step 2: the cap holds the third back";
  {
    std::lock_guard lock(served.mu);
    served.conns[0]->Close();
  }
  EXPECT_TRUE(served.WaitFor(3)) << "step 3: a closed connection frees its slot";
  {
    std::lock_guard lock(served.mu);
    served.conns[1].reset();  // destroying one frees a slot too
  }
  auto d = DialTo(*l);
  EXPECT_TRUE(served.WaitFor(4)) << "step 4: a destroyed connection frees its slot";
  l->Close();
}

// A full descriptor table makes accept fail while the listener stays usable. The loop must
// tell of it, pause longer each time rather than spin, and serve the client once
// descriptors are free. Runs in a child so that the lowered limit touches nothing else.
TEST(AcceptLoopDeathTest, FailedAcceptsBackOffAndTheLoopGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::exit([] {
          auto l = ListenLocal();
          Served served;
          std::mutex mu;
          std::condition_variable cv;
          std::vector<std::chrono::steady_clock::time_point> failures;
          std::jthread loop([&] {
            (void)AcceptLoop(
                *l, sync::Context(), [&](std::unique_ptr<TcpConn> c) { served.Take(std::move(c)); },
                {.first_backoff = 50ms, .max_backoff = 400ms, .on_error = [&](const Error&) {
                   std::lock_guard lock(mu);
                   failures.push_back(std::chrono::steady_clock::now());
                   cv.notify_all();
                 }});
          });
          // Everything the later steps use runs once while descriptors are free.
          auto first = DialTo(*l);
          if (!first || !served.WaitFor(1)) return 2;
          rlimit lim{};
          getrlimit(RLIMIT_NOFILE, &lim);
          rlimit low = lim;
          low.rlim_cur = 256;
          setrlimit(RLIMIT_NOFILE, &low);
          std::vector<int> filler;
          for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
          close(filler.back());  // one for the client, none for the accept
          filler.pop_back();
          auto client = DialTo(*l);
          if (!client) return 3;
          {
            std::unique_lock lock(mu);
            if (!cv.wait_for(lock, 60s, [&] { return failures.size() >= 4; })) return 4;
            // Pauses of 50, 100 and 200 ms stand between the first four failures.
            if (failures[3] - failures[0] < 350ms) return 5;
          }
          for (int fd : filler) close(fd);
          setrlimit(RLIMIT_NOFILE, &lim);
          const int code = served.WaitFor(2) ? 0 : 6;
          l->Close();
          return code;
        }());
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvex::net
