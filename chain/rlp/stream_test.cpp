#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include "chain/rlp/rlp.h"
#include "chain/rlp/rlp_test_util.h"
#include "platform/testkit/sanitized.h"

// The largest single allocation made while tracking is on, so that the tests can show
// that a header alone does not make the stream allocate the size it claims.
//
// A plain build replaces the global operator new to see each size. The sanitizer runtimes
// define operator new themselves (a second definition does not link under ThreadSanitizer),
// so there the runtime's own malloc hook reports the sizes instead.
#ifdef CORVEX_SANITIZED
#include <sanitizer/allocator_interface.h>
#endif

namespace {
std::atomic<bool> g_track{false};
std::atomic<size_t> g_max_alloc{0};
void Note(size_t n) {
  if (!g_track.load(std::memory_order_relaxed)) return;
  size_t cur = g_max_alloc.load(std::memory_order_relaxed);
  while (n > cur && !g_max_alloc.compare_exchange_weak(cur, n)) {
  }
}
}  // namespace

#ifdef CORVEX_SANITIZED
namespace {
void OnMalloc(const volatile void*, size_t n) { Note(n); }
void OnFree(const volatile void*) {}
// Installed before main, once: the runtime keeps its hooks for the life of the process.
[[maybe_unused]] const bool g_hooks_installed =
    __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
}  // namespace
#else
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  Note(n);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#endif

namespace corvex::rlp {
namespace {

using testutil::B;
using testutil::Hex;
using testutil::Text;

struct Msg {
  uint64_t Code;
  std::vector<uint8_t> Payload;
};
CORVEX_RLP_RECORD(Msg, "p2p.Msg", Code, Payload);

// A plain Reader over one end of a socket pair: no single-byte reads of its own.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Expected<size_t> Read(std::span<uint8_t> b) override {
    ssize_t n;
    do {
      n = ::read(fd_, b.data(), b.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(Error("read failed"));
    if (n == 0) return Fail(ErrEOF);
    reads++;
    return size_t(n);
  }
  int reads = 0;

 private:
  int fd_;
};

struct SocketPair {
  int fd[2];
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    CloseWriter();
    ::close(fd[0]);
  }
  void CloseWriter() {
    if (fd[1] >= 0) ::close(fd[1]);
    fd[1] = -1;
  }
  void Send(const std::vector<uint8_t>& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::write(fd[1], b.data() + off, b.size() - off);
      ASSERT_GT(n, 0);
      off += size_t(n);
    }
  }
};

TEST(Stream, WalkAndListEnd) {
  std::vector<uint8_t> in = B("c20102");
  BytesReader r(in);
  Stream s(&r, 0);
  EXPECT_EQ(*s.List(), 2u);
  EXPECT_EQ(Text(s.ListEnd()), "rlp: call of ListEnd not positioned at EOL");
  EXPECT_EQ(*s.Uint(), 1u);
  EXPECT_EQ(Text(s.ListEnd()), "rlp: call of ListEnd not positioned at EOL");
  EXPECT_EQ(*s.Uint(), 2u);
  EXPECT_EQ(s.Kind().error(), EOL);
  EXPECT_EQ(Text(s.Kind()), "rlp: end of list");
  EXPECT_TRUE(s.ListEnd());
  EXPECT_EQ(Text(s.Kind()), "EOF");
  EXPECT_EQ(s.Kind().error(), ErrEOF);
  EXPECT_EQ(Text(s.ListEnd()), "rlp: call of ListEnd outside of any list");

  // A header is read once and held: Kind may be asked again; its error stays too.
  std::vector<uint8_t> in2 = B("c283616205");
  r = BytesReader(in2);
  s.Reset(&r, 0);
  auto k = s.Kind();
  ASSERT_TRUE(k);
  EXPECT_EQ(k->kind, Kind::List);
  EXPECT_EQ(s.Kind()->size, 2u);
  EXPECT_EQ(*s.List(), 2u);
  EXPECT_EQ(Text(s.Kind()), "rlp: element is larger than containing list");
  EXPECT_EQ(s.Kind().error(), ErrElemTooLarge);
  EXPECT_EQ(s.Bytes().error(), ErrElemTooLarge);
}

TEST(Stream, ItemReads) {
  struct Case {
    std::string in;
    std::string raw;    // Raw's result
    std::string bytes;  // Bytes' result or error
  };
  const Case cases[] = {
      {"c20102", "c20102", "rlp: expected String or Byte"},
      {"05", "05", "05"},
      {"8105", "8105", "rlp: non-canonical size information"},
      {"83646f67", "83646f67", "646f67"},
      {"80", "80", ""},
      {"c0", "c0", "rlp: expected String or Byte"},
      {"b838" + testutil::Rep("61", 56), "b838" + testutil::Rep("61", 56), testutil::Rep("61", 56)},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> in = B(c.in);
    BytesReader r1(in);
    Stream s1(&r1, 0);
    auto raw = s1.Raw();
    ASSERT_TRUE(raw) << c.in;
    EXPECT_EQ(Hex(*raw), c.raw);
    BytesReader r2(in);
    Stream s2(&r2, 0);
    auto b = s2.Bytes();
    EXPECT_EQ(b ? Hex(*b) : b.error().message(), c.bytes) << c.in;
  }
  std::vector<uint8_t> in = B("c0");
  BytesReader r(in);
  Stream s(&r, 0);
  EXPECT_EQ(*s.List(), 0u);
  EXPECT_EQ(s.Uint().error(), EOL);
  EXPECT_TRUE(s.ListEnd());
  std::vector<uint8_t> in3 = B("05");
  BytesReader r3(in3);
  s.Reset(&r3, 0);
  EXPECT_EQ(s.List().error(), ErrExpectedList);
  std::vector<uint8_t> in4 = B("00");
  BytesReader r4(in4);
  s.Reset(&r4, 0);
  EXPECT_EQ(s.Uint().error(), ErrCanonInt);
  EXPECT_EQ(s.Uint().error(), ErrCanonInt);  // the item stays held
  EXPECT_EQ(*s.Bytes(), B("00"));
}

TEST(Stream, ValuesOneByOneFromASocket) {
  SocketPair sp;
  std::vector<std::vector<uint8_t>> sent;
  for (uint64_t i = 0; i < 50; i++) {
    Msg m{i, std::vector<uint8_t>(i * 13, uint8_t(i))};
    sent.push_back(*EncodeToBytes(m));
  }
  std::jthread writer([&] {
    for (const auto& b : sent) sp.Send(b);
    sp.CloseWriter();
  });
  FdReader fdr(sp.fd[0]);
  BufferedReader br(&fdr);  // one buffer across streams: nothing read ahead is lost
  for (uint64_t i = 0; i < 50; i++) {
    Stream s(&br, 1024);
    Msg m;
    ASSERT_TRUE(s.Decode(&m)) << i;
    EXPECT_EQ(m.Code, i);
    EXPECT_EQ(m.Payload.size(), i * 13);
  }
  Stream s(&br, 1024);
  EXPECT_EQ(s.Kind().error(), ErrEOF);  // the input ended cleanly between values
}

// The allocation bounds below mean something only if the watch sees allocations at all.
TEST(Stream, AllocationWatchSeesALargeAllocation) {
  g_max_alloc = 0;
  g_track = true;
  auto big = std::make_unique<std::vector<uint8_t>>(300000, 1);
  volatile uint8_t last = big->back();
  g_track = false;
  EXPECT_EQ(last, 1);
  EXPECT_GE(g_max_alloc.load(), size_t(300000)) << "allocations are not being watched";
}

TEST(Stream, OverLimitValueIsRefusedFromItsHeader) {
  SocketPair sp;
  // A 1 MiB string is announced; only its header is ever sent, so any attempt to read
  // the content would block this test.
  sp.Send(B("ba100000"));
  FdReader fdr(sp.fd[0]);
  BufferedReader br(&fdr);
  g_max_alloc = 0;
  g_track = true;
  Stream s(&br, 64 << 10);
  std::vector<uint8_t> payload;
  Status st = s.Decode(&payload);
  g_track = false;
  EXPECT_EQ(Text(st), "rlp: value size exceeds available input length");
  EXPECT_LT(g_max_alloc.load(), size_t(8 << 10));
  // Inside a list the list's own size bounds its items.
  sp.Send(B("c5ba100000"));
  Stream s2(&br, 64 << 10);
  EXPECT_EQ(*s2.List(), 5u);
  EXPECT_EQ(s2.Kind().error(), ErrElemTooLarge);
  // A long integer is refused from its size before its bytes are read.
  sp.Send(B("89"));
  Stream s3(&br, 0);
  uint64_t v;
  EXPECT_EQ(Text(s3.Decode(&v)), "rlp: input string too long for uint64");
}

TEST(Stream, LongStringOnUnlimitedStreamGrowsWithTheInput) {
  // The header claims 1 GiB; 300 KB arrive and the peer hangs up.
  SocketPair sp;
  std::jthread writer([&] {
    sp.Send(B("bc40000000"));
    std::vector<uint8_t> chunk(1000, 0x5a);
    for (int i = 0; i < 300; i++) sp.Send(chunk);
    sp.CloseWriter();
  });
  FdReader fdr(sp.fd[0]);
  BufferedReader br(&fdr);
  g_max_alloc = 0;
  g_track = true;
  Stream s(&br, 0);
  auto b = s.Bytes();
  g_track = false;
  EXPECT_EQ(Text(b), "unexpected EOF");
  EXPECT_LT(g_max_alloc.load(), size_t(2 << 20));  // not 1 GiB
  EXPECT_GT(fdr.reads, 1);

  // And a complete long string arrives whole.
  SocketPair sp2;
  std::vector<uint8_t> big(200000, 0x42);
  auto enc = *EncodeToBytes(big);
  std::jthread w2([&] {
    sp2.Send(enc);
    sp2.CloseWriter();
  });
  FdReader fdr2(sp2.fd[0]);
  std::vector<uint8_t> got;
  ASSERT_TRUE(Decode(fdr2, &got));  // a plain Reader: wrapped in a buffer by the stream
  EXPECT_EQ(got, big);
}

TEST(Stream, LimitsFromReset) {
  std::vector<uint8_t> in = B("8301020305");
  BytesReader r(in);
  Stream s(&r, 2);  // an explicit limit wins over the input's length
  EXPECT_EQ(s.Bytes().error(), ErrValueTooLarge);
  BytesReader r2(in);
  s.Reset(&r2, 0);  // in memory: bounded by its unread length
  EXPECT_EQ(Hex(*s.Bytes()), "010203");
  EXPECT_EQ(*s.Uint(), 5u);
  EXPECT_EQ(s.Kind().error(), ErrEOF);
  // Two streams in turn on one byte reader continue where the first stopped.
  BytesReader r3(in);
  Stream a(&r3, 0);
  EXPECT_TRUE(a.Raw());
  Stream b(&r3, 0);
  EXPECT_EQ(*b.Uint(), 5u);
  // Cut short inside an item (an explicit limit larger than the input).
  std::vector<uint8_t> cut = B("c6010283");
  BytesReader r4(cut);
  Stream c(&r4, 100);
  EXPECT_EQ(*c.List(), 6u);
  EXPECT_EQ(*c.Uint(), 1u);
  EXPECT_EQ(*c.Uint(), 2u);
  EXPECT_EQ(c.Bytes().error(), ErrUnexpectedEOF);
}

TEST(Stream, NestingIsBounded) {
  // Deep nests decode up to the bound and fail cleanly beyond it, on a small thread
  // stack too (macOS gives secondary threads 512 KiB).
  auto nest = [](size_t depth) {
    Any v = std::vector<Any>{};
    for (size_t i = 1; i < depth; i++) v = std::vector<Any>{v};
    return *EncodeToBytes(v);
  };
  std::string ok_err, deep_err;
  auto body = [&] {
    Any v;
    ok_err = Text(DecodeBytes(nest(kMaxListDepth), &v));
    deep_err = Text(DecodeBytes(nest(kMaxListDepth + 1), &v));
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 << 10);
  pthread_t th;
  auto tramp = [](void* f) -> void* {
    (*static_cast<decltype(body)*>(f))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&th, &attr, tramp, &body), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(ok_err, "");
  EXPECT_EQ(deep_err, "rlp: lists nested too deeply");
}

}  // namespace
}  // namespace corvex::rlp
