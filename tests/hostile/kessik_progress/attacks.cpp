#include "tests/hostile/kessik_progress/attacks.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "platform/net/tcp.h"
#include "platform/sync/task_group.h"
#include "tests/hostile/common/tally.h"

namespace corvex::hostile::kessik_progress {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Between two dials of a port that is not open yet: short, to be there before the encoder.
constexpr milliseconds kDialPause{5};
// How often a held connection looks at the attack's end.
constexpr milliseconds kHoldStep{200};

constexpr std::string_view kRequestHead =
    "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: 127.0.0.1\r\n\r\n";

using Tally = hostile::Tally<AttackReport>;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads until the worker closes the connection (true) or the attack ends (false).
bool HoldUntilClosed(const sync::Context& ctx, Clock::time_point until, net::TcpConn& conn) {
  uint8_t buf[256];
  while (!ctx.Done() && Clock::now() < until) {
    conn.SetReadDeadline(std::min(until, Clock::now() + kHoldStep));
    auto n = conn.Read(buf);
    if (n && *n == 0) return true;
    if (!n && !n.error().Is(net::kErrTimeout)) return true;
  }
  return false;
}

// Writes until the worker closes the connection (true) or the attack ends (false).
bool WriteUntilClosed(const sync::Context& ctx, Clock::time_point until, net::TcpConn& conn,
                      std::string_view text, Tally& tally) {
  while (!ctx.Done() && Clock::now() < until) {
    conn.SetWriteDeadline(std::min(until, Clock::now() + kHoldStep));
    auto st = conn.Write(Bytes(text));
    if (!st) {
      if (st.error().Is(net::kErrTimeout)) continue;
      return true;
    }
    tally.Add([&](AttackReport& r) { r.bytes_sent += text.size(); });
  }
  return false;
}

// One client's connections until the time is up: each dialled until the port takes it,
// sent `hello`, then handed to `keep` (true when the worker closed it).
using Keep = std::function<bool(net::TcpConn&, Clock::time_point until, Tally&)>;

Expected<AttackReport> Run(const sync::Context& ctx, const AttackOptions& o, std::string_view hello,
                           const Keep& keep) {
  const auto until = Clock::now() + o.duration;
  Tally tally;
  Status started;  // the first client no thread could be had for
  {
    sync::TaskGroup clients;
    for (int i = 0; i < o.connections && started; ++i) {
      started = clients.Go([&] {
        while (!ctx.Done() && Clock::now() < until) {
          auto conn = net::Dial(ctx, o.host, o.port, std::chrono::seconds(1));
          if (!conn) {
            tally.Add([](AttackReport& r) { r.dials_refused++; });
            sync::SleepFor(ctx, kDialPause);
            continue;
          }
          tally.Add([](AttackReport& r) { r.connections++; });
          if (!hello.empty() && (*conn)->Write(Bytes(hello))) {
            tally.Add([&](AttackReport& r) { r.bytes_sent += hello.size(); });
          }
          if (keep(**conn, until, tally)) {
            tally.Add([](AttackReport& r) { r.closed++; });
          } else {
            tally.Add([](AttackReport& r) { r.held++; });
          }
        }
      });
    }
  }
  if (!started) return Fail(started.error());
  return tally.Get();
}

Expected<AttackReport> SquatSilently(const sync::Context& ctx, const AttackOptions& o) {
  return Run(ctx, o, "", [&](net::TcpConn& c, Clock::time_point until, Tally&) {
    return HoldUntilClosed(ctx, until, c);
  });
}

Expected<AttackReport> SquatAfterSpeaking(const sync::Context& ctx, const AttackOptions& o) {
  return Run(ctx, o, kRequestHead, [&](net::TcpConn& c, Clock::time_point until, Tally&) {
    return HoldUntilClosed(ctx, until, c);
  });
}

Expected<AttackReport> FloodDigits(const sync::Context& ctx, const AttackOptions& o) {
  // One item of the feed whose number never ends, for as long as the worker reads.
  static const std::string digits(4096, '7');
  return Run(ctx, o, "out_time_ms=", [&](net::TcpConn& c, Clock::time_point until, Tally& t) {
    return WriteUntilClosed(ctx, until, c, digits, t);
  });
}

}  // namespace

const std::vector<Attack>& Attacks() {
  static const std::vector<Attack> all = {
      {"squat-silent", "connections to the progress port that never send a byte", SquatSilently},
      {"squat-speaking",
       "connections that send the head of a request, as the encoder does, then nothing",
       SquatAfterSpeaking},
      {"flood", "connections that send \"out_time_ms=\" and then digits without end", FloodDigits},
  };
  return all;
}

std::string AttackReport::Summary() const {
  return fmt::format(
      "{} connections taken, {} closed by the worker, {} held at the end, {} "
      "dials refused, {} bytes sent",
      connections, closed, held, dials_refused, bytes_sent);
}

}  // namespace corvex::hostile::kessik_progress
