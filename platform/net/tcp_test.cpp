// The socket layer on real sockets on 127.0.0.1. Every wait is bounded in seconds and
// each failure names its step; lower bounds on time are checked, upper ones only loosely,
// since a loaded machine may be late but never early.
#include "platform/net/tcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/net/mem_stream.h"

namespace corvex::net {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 30s;  // bound on any wait for something that must happen

struct Pair {
  std::unique_ptr<TcpListener> listener;
  std::unique_ptr<TcpConn> client, server;
};

Pair Connect() {
  Pair p;
  auto l = TcpListener::Listen(Endpoint{"127.0.0.1", 0});
  EXPECT_TRUE(l) << "listen: " << l.error().message();
  if (!l) return p;
  p.listener = std::move(*l);
  auto c = Dial(sync::Context(), "127.0.0.1", p.listener->addr().port, 10s);
  EXPECT_TRUE(c) << "dial: " << c.error().message();
  auto s = p.listener->Accept();
  EXPECT_TRUE(s) << "accept: " << s.error().message();
  if (c) p.client = std::move(*c);
  if (s) p.server = std::move(*s);
  return p;
}

// Runs fn on a thread and waits for its result within kLimit; fails the test if it never
// returns (the thread is then still joined, after whatever unblocks it).
template <class F>
auto Within(F fn, const char* step) {
  auto fut = std::async(std::launch::async, std::move(fn));
  EXPECT_EQ(fut.wait_for(kLimit), std::future_status::ready) << step << " did not return";
  return fut.get();
}

TEST(Tcp, LargeWritesArriveWholeThroughPartialSendsAndSmallReads) {
  auto p = Connect();
  ASSERT_TRUE(p.client && p.server);
  EXPECT_EQ(p.client->RemoteAddr(), p.server->LocalAddr());
  EXPECT_EQ(p.client->LocalAddr(), p.server->RemoteAddr());
  // 8 MiB is far over the socket buffers, so each Write goes out in many partial sends
  // while the reader drains in odd-sized pieces. The third quarter goes as one gathered
  // write of more parts than one system call takes, empty ones among them, and one part
  // larger than the socket buffers, so that sends end inside parts and on their edges.
  std::vector<uint8_t> data(8 << 20);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::jthread writer([&] {
    std::span<const uint8_t> all(data);
    const size_t q = data.size() / 4;
    EXPECT_TRUE(p.client->Write(all.first(2 * q)));
    std::vector<std::span<const uint8_t>> parts;
    size_t at = 2 * q, n = 0;
    while (at < 3 * q) {
      size_t size = n % 9 == 4 ? 0 : n == 30 ? (3 << 20) / 2 : 1 + n * 977 % 8000;
      size = std::min(size, 3 * q - at);
      parts.push_back(all.subspan(at, size));
      at += size;
      n++;
    }
    EXPECT_GT(parts.size(), 64u);
    EXPECT_TRUE(p.client->WriteGathered(parts)) << "the gathered write";
    EXPECT_TRUE(p.client->Write(all.subspan(3 * q)));
    EXPECT_TRUE(p.client->CloseWrite());
  });
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(4093);
  for (;;) {
    auto n = p.server->Read(buf);
    ASSERT_TRUE(n) << "read: " << n.error().message();
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "bytes differ";
  writer.join();
  // Every partial send and short read is counted once, at each end.
  EXPECT_EQ(p.client->traffic(), (Traffic{0, data.size()})) << "client's count";
  EXPECT_EQ(p.server->traffic(), (Traffic{data.size(), 0})) << "server's count";
  // The figures outlive the connection, without keeping its socket.
  auto meter = p.server->traffic_meter();
  p.server.reset();
  EXPECT_EQ(meter->Get().read, data.size());
}

// The clean end reads as 0 (again and again); our own Close as kErrClosed; a peer that
// resets as an error that is neither.
TEST(Tcp, EndOfInputCloseAndResetAreTold) {
  {
    auto p = Connect();
    ASSERT_TRUE(p.client && p.server);
    ASSERT_TRUE(p.client->Write("hi"));
    ASSERT_TRUE(p.client->CloseWrite());
    uint8_t buf[8];
    EXPECT_TRUE(p.server->ReadFull(std::span<uint8_t>(buf, 2))) << "data before the end";
    for (int i = 0; i < 2; i++) {
      auto n = p.server->Read(buf);
      ASSERT_TRUE(n) << "read at the end " << i << ": " << n.error().message();
      EXPECT_EQ(*n, 0u) << "the end reads as 0";
    }
    // Half-closed: the other way still works.
    ASSERT_TRUE(p.server->Write("back"));
    EXPECT_TRUE(p.client->ReadFull(std::span<uint8_t>(buf, 4))) << "reply after CloseWrite";
    p.server->Close();
    auto n = p.server->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(kErrClosed)) << n.error().message();
    EXPECT_FALSE(p.server->Write("x")) << "write after Close";
  }
  {
    // A peer on a plain socket that closes with linger 0, which sends a reset.
    linger lg{1, 0};
    {
      auto l = TcpListener::Listen(Endpoint{"127.0.0.1", 0});
      ASSERT_TRUE(l);
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons((*l)->addr().port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      auto s = (*l)->Accept();
      ASSERT_TRUE(s);
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      ::close(fd);
      uint8_t buf[8];
      (*s)->SetReadDeadline(Clock::now() + kLimit);
      auto n = (*s)->Read(buf);
      ASSERT_FALSE(n) << "a reset is no clean end";
      EXPECT_FALSE(n.error().Is(kErrClosed)) << n.error().message();
      EXPECT_FALSE(n.error().Is(kErrTimeout)) << n.error().message();
      EXPECT_NE(n.error().message().find("read: "), std::string::npos) << n.error().message();
      // Writing to the gone peer fails instead of raising SIGPIPE.
      Status st;
      for (int i = 0; i < 100 && st; i++) st = (*s)->Write(std::vector<uint8_t>(65536, 1));
      EXPECT_FALSE(st) << "writes to a reset peer kept succeeding";
    }
  }
}

TEST(Tcp, DeadlinesFireAndMayBeMovedWhileBlocked) {
  auto p = Connect();
  ASSERT_TRUE(p.client && p.server);
  uint8_t buf[16];
  auto start = Clock::now();
  p.server->SetReadDeadline(start + 200ms);
  auto n = p.server->Read(buf);
  ASSERT_FALSE(n) << "read with nothing sent";
  EXPECT_TRUE(n.error().Is(kErrTimeout)) << n.error().message();
  EXPECT_EQ(n.error().message(), "i/o timeout");
  EXPECT_GE(Clock::now() - start, 200ms) << "the deadline fired early";

  // Cleared, the read waits for data again.
  p.server->SetReadDeadline(std::nullopt);
  std::jthread late([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(p.client->Write("x"));
  });
  n = Within([&] { return p.server->Read(buf); }, "read after clearing the deadline");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1u);

  // Set from another thread while the read is blocked with none.
  std::jthread setter([&] {
    std::this_thread::sleep_for(100ms);
    p.server->SetReadDeadline(Clock::now());
  });
  n = Within([&] { return p.server->Read(buf); }, "read whose deadline was set meanwhile");
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(kErrTimeout)) << n.error().message();

  // A writer whose peer reads nothing blocks once the buffers are full, until its deadline.
  p.client->SetWriteDeadline(Clock::now() + 300ms);
  std::vector<uint8_t> chunk(1 << 20, 0x5a);
  Status st = Within(
      [&] {
        Status s;
        for (int i = 0; i < 1000 && s; i++) s = p.client->Write(chunk);
        return s;
      },
      "write to a peer that reads nothing");
  ASSERT_FALSE(st) << "buffers never filled";
  EXPECT_TRUE(st.error().Is(kErrTimeout)) << st.error().message();
}

TEST(Tcp, CloseAndCancelUnblockABlockedRead) {
  {
    auto p = Connect();
    ASSERT_TRUE(p.client && p.server);
    std::jthread closer([&] {
      std::this_thread::sleep_for(100ms);
      p.server->Close();
    });
    uint8_t buf[4];
    auto n = Within([&] { return p.server->Read(buf); }, "read blocked across Close");
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(kErrClosed)) << n.error().message();
  }
  {
    auto p = Connect();
    ASSERT_TRUE(p.client && p.server);
    sync::Context ctx;
    sync::CancelFunc cancel;
    std::tie(ctx, cancel) = sync::WithCancel(sync::Context());
    auto watch = p.server->CloseOnCancel(ctx);
    std::jthread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    uint8_t buf[4];
    auto n = Within([&] { return p.server->Read(buf); }, "read blocked across a cancel");
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(kErrClosed)) << n.error().message();
  }
  {
    // A released watch leaves the connection alone; one that outlives it is harmless.
    auto p = Connect();
    ASSERT_TRUE(p.client && p.server);
    sync::Context ctx;
    sync::CancelFunc cancel;
    std::tie(ctx, cancel) = sync::WithCancel(sync::Context());
    auto watch = p.server->CloseOnCancel(ctx);
    watch.Release();
    auto kept = p.client->CloseOnCancel(ctx);
    p.client.reset();
    cancel();
    uint8_t buf[4];
    p.server->SetReadDeadline(Clock::now() + kLimit);
    auto n = p.server->Read(buf);
    ASSERT_TRUE(n) << "the released watch closed the connection: " << n.error().message();
    EXPECT_EQ(*n, 0u) << "the client's end";
  }
}

TEST(Tcp, ListenerAcceptEndsOnCloseAndOnCancel) {
  auto l = TcpListener::Listen(Endpoint{"127.0.0.1", 0});
  ASSERT_TRUE(l);
  sync::Context ctx;
  sync::CancelFunc cancel;
  std::tie(ctx, cancel) = sync::WithCancel(sync::Context());
  std::jthread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto a = Within([&] { return (*l)->Accept(ctx); }, "accept across a cancel");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(sync::kErrCanceled)) << a.error().message();

  // A deadline ends the wait as a cancel does.
  auto [timed, release] = sync::WithTimeout(sync::Context(), 200ms);
  a = Within([&, timed = timed] { return (*l)->Accept(timed); }, "accept across a deadline");
  release();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(sync::kErrDeadlineExceeded)) << a.error().message();

  // Those wake-ups are spent: the listener still takes the next connection, and waits for it.
  std::jthread dialler([&] {
    std::this_thread::sleep_for(100ms);
    auto c = Dial(sync::Context(), "127.0.0.1", (*l)->addr().port, 10s);
    EXPECT_TRUE(c) << "dial after the cancels: " << c.error().message();
  });
  a = Within([&] { return (*l)->Accept(); }, "accept after the cancels");
  ASSERT_TRUE(a) << a.error().message();
  dialler.join();

  std::jthread closer([&] {
    std::this_thread::sleep_for(100ms);
    (*l)->Close();
  });
  a = Within([&] { return (*l)->Accept(); }, "accept across Close");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(kErrClosed)) << a.error().message();

  auto bad = TcpListener::Listen(Endpoint{"not-an-ip", 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "listen: bad address not-an-ip");
}

// A listener that accepts nothing and whose queue is full drops new handshakes, so a dial
// to it can only time out (or be cancelled): all on 127.0.0.1.
TEST(Tcp, DialTimesOutIsCancelledAndIsRefused) {
  auto l = TcpListener::Listen(Endpoint{"127.0.0.1", 0}, 1);
  ASSERT_TRUE(l);
  const uint16_t port = (*l)->addr().port;
  std::vector<std::unique_ptr<TcpConn>> queued;
  Error timed_out;
  for (int i = 0; i < 32 && !timed_out; i++) {
    auto start = Clock::now();
    auto c = Dial(sync::Context(), "127.0.0.1", port, 300ms);
    if (c) {
      queued.push_back(std::move(*c));
      continue;
    }
    timed_out = c.error();
    EXPECT_GE(Clock::now() - start, 300ms) << "gave up early";
  }
  ASSERT_TRUE(timed_out) << "the listener's queue never filled";
  EXPECT_TRUE(timed_out.Is(kErrTimeout)) << timed_out.message();

  sync::Context ctx;
  sync::CancelFunc cancel;
  std::tie(ctx, cancel) = sync::WithCancel(sync::Context());
  std::jthread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto c = Within([&] { return Dial(ctx, "127.0.0.1", port, 1h); }, "dial across a cancel");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(sync::kErrCanceled)) << c.error().message();

  // A port nobody listens on any more answers at once.
  uint16_t free_port;
  {
    auto gone = TcpListener::Listen(Endpoint{"127.0.0.1", 0});
    ASSERT_TRUE(gone);
    free_port = (*gone)->addr().port;
  }
  c = Dial(sync::Context(), "127.0.0.1", free_port, 10s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "connect: Connection refused");
}

// The framing helpers every ByteStream has, on bytes in memory, read one byte at a time.
TEST(ByteStream, FramingHelpersTellTheCleanEndFromATruncatedUnit) {
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    size_t limit;
    std::optional<std::vector<uint8_t>> message;  // nullopt: fails
    const Error* error;                           // when it fails with a sentinel
  };
  const Case cases[] = {
      {"message", {3, 'a', 'b', 'c'}, 16, std::vector<uint8_t>{'a', 'b', 'c'}, nullptr},
      {"empty message", {0}, 16, std::vector<uint8_t>{}, nullptr},
      {"two-byte length",
       [] {
         std::vector<uint8_t> v = {0x80, 0x01};
         v.resize(2 + 128, 'x');
         return v;
       }(),
       200, std::vector<uint8_t>(128, 'x'), nullptr},
      {"clean end", {}, 16, std::nullopt, &kErrEof},
      {"body cut short", {3, 'a'}, 16, std::nullopt, &kErrUnexpectedEof},
      {"over the limit", {5, 1, 2, 3, 4, 5}, 4, std::nullopt, nullptr},
      {"length cut short", {0x80}, 16, std::nullopt, &kErrUnexpectedEof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemStream in(c.input, 1);
    auto m = in.ReadLengthPrefixed(c.limit);
    if (c.message) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(*m, *c.message);
    } else {
      ASSERT_FALSE(m);
      if (c.error) {
        EXPECT_TRUE(m.error() == *c.error) << m.error().message();
      }
    }
  }
  MemStream out({});
  ASSERT_TRUE(out.WriteLengthPrefixed(std::vector<uint8_t>(300, 'y')));
  EXPECT_EQ(out.write_calls(), 1u) << "one Write for prefix and body";
  auto bytes = out.Output();
  MemStream back(bytes);
  auto m = back.ReadLengthPrefixed(300);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 300u);
  out.Close();
  EXPECT_TRUE(out.Write("z").error() == kErrClosed);
}

}  // namespace
}  // namespace corvex::net
