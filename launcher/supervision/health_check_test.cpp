/*
 * Probes small servers on the loopback address and checks the returned Status and, for some
 * failures, the warning on the standard logger. The stub keeps the requests it is sent, which lets
 * the first test check target, body and content type. The failure test goes through three kinds in
 * turn: a port nobody listens on, an answer cut short and a server that holds its answer back.
 */
#include "launcher/supervision/health_check.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "chain/log/log_capture_test_util.h"
#include "launcher/supervision/http_stub_test_util.h"
#include "platform/http/local_server_test_util.h"

namespace corvex::launcher::supervision {
namespace {

using namespace std::chrono_literals;
using testutil::HttpStub;

TEST(HealthCheckKessik, AnyHttpAnswerIsHealthy) {
  for (int status : {200, 404, 500, 503}) {
    SCOPED_TRACE(status);
    HttpStub stub([&](const http::Request&) { return HttpStub::Answer{status, "whatever"}; });
    ASSERT_TRUE(HealthCheckKessik(kProbeBody, ProbeAddress(stub.port())));
    auto seen = stub.requests();
    // The stub is new for each status, so one request also means that a 500 or 503 is not tried
    // again.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/");
    EXPECT_EQ(seen[0].body,
              R"({"jsonrpc":"2.0","method":"kessik.GetLocalStatus","params":[],"id":67})");
    EXPECT_EQ(seen[0].content_type, "application/json; charset=UTF-8");
  }
}

TEST(HealthCheckKessik, ARefusedOrSilentServiceFails) {
  uint16_t closed;
  {
    HttpStub gone([](const http::Request&) { return HttpStub::Answer{}; });
    // The stub picks a free port and gives it up at the end of this block, which leaves a number
    // with no listener.
    closed = gone.port();
  }
  log::LogCapture capture(*log::StandardLogger());
  EXPECT_FALSE(HealthCheckKessik(kProbeBody, ProbeAddress(closed)));
  EXPECT_NE(capture.Contents().find("failed to create handshake request: "), std::string::npos)
      << capture.Contents();
  {
    // An answer whose body breaks off is a failed probe too, with its own line.
    http::testutil::CutShortServer cut;
    log::LogCapture cut_capture(*log::StandardLogger());
    EXPECT_FALSE(HealthCheckKessik(kProbeBody, ProbeAddress(cut.port())));
    EXPECT_NE(cut_capture.Contents().find("failed to parse reponse: "), std::string::npos)
        << cut_capture.Contents();
  }

  // A service that takes the request and never answers fails at the time limit.
  std::mutex mu;
  std::condition_variable cv;
  // Declared outside the block, as the handler uses all three until the stub is gone.
  bool release = false;
  {
    HttpStub silent([&](const http::Request&) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return release; });
      return HttpStub::Answer{};
    });
    auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(HealthCheckKessik(kProbeBody, ProbeAddress(silent.port()), 1s));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s) << "the time limit did not hold";
    {
      std::lock_guard<std::mutex> lock(mu);
      // Set before the stub is destroyed, since its handler would otherwise wait without end.
      release = true;
    }
    cv.notify_all();
  }
  EXPECT_EQ(ProbeAddress(17935), "http://127.0.0.1:17935");
}

}  // namespace
}  // namespace corvex::launcher::supervision
