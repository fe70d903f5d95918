/*
 * Runs messages through in-memory streams and checks what arrives, what is dropped and how each
 * side ends. The BufferedStream tests work over a Pipe, with a second BufferedStream or a bare
 * pipe end on the other side. The SendBuffer tests use a RecordingStream, which keeps what was
 * written and can hold or fail chosen writes. The work happens on other threads, so the tests wait
 * for a condition, with a time limit, before they look at counters or recorded writes.
 */
#include "chain/p2pl/transport/buffered_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chain/p2pl/transport/buffer/chunk.h"
#include "chain/p2pl/transport/pipe_test_util.h"
#include "platform/net/errors.h"
#include "platform/sync/task_group.h"
#include "platform/testkit/testkit.h"

namespace corvex::p2pl::transport {
namespace {

using namespace std::chrono_literals;
using testutil::Pipe;

// Byte i is seed * 13 + i * 7 modulo 256, so Message(3, 1) is 13, 20, 27. The pattern repeats
// every 256 bytes, and a full chunk payload of 16368 is not a multiple of that, so two swapped
// chunks would show.
std::vector<uint8_t> Message(size_t n, uint8_t seed) {
  std::vector<uint8_t> m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(seed * 13 + i * 7);
  return m;
}

// A pool of `count` buffers of `size` bytes.
std::unique_ptr<BufferPool> Pool(size_t count, size_t size) {
  auto pool = std::make_unique<BufferPool>(count);
  for (size_t i = 0; i < count; ++i) pool->TrySend(std::vector<uint8_t>(size));
  return pool;
}

// Records every write; fails the writes whose index (from 0) is in failAt, and holds
// each write while `hold` is set.
class RecordingStream : public net::ByteStream {
 public:
  Expected<size_t> Read(std::span<uint8_t>) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return size_t{0};
  }
  Status Write(std::span<const uint8_t> data) override {
    std::unique_lock<std::mutex> lock(mu_);
    inWrite_ = true;
    // Without a hold the mutex stays taken until Write returns, so a thread woken here finds
    // calls_ already raised, even after a failed write, which sends no notify of its own. With a
    // hold, the wait below frees the mutex and WaitInWrite can see inWrite_.
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_ || closed_; });
    inWrite_ = false;
    // Failed writes take an index too, so FailAt({1}) fails the second call whatever became of the
    // first, and WaitCalls counts attempts, not recorded writes.
    size_t index = calls_++;
    if (closed_) return Fail(net::kErrClosed);
    for (size_t f : failAt_) {
      if (f == index) return Fail(net::kErrClosed);
    }
    writes_.emplace_back(data.begin(), data.end());
    cv_.notify_all();
    return {};
  }
  using ByteStream::Write;
  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  void FailAt(std::vector<size_t> f) {
    std::lock_guard<std::mutex> lock(mu_);
    failAt_ = std::move(f);
  }
  void Hold(bool h) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = h;
    cv_.notify_all();
  }
  // Useful only while a hold is set: otherwise inWrite_ is false again before the mutex is free.
  bool WaitInWrite(std::chrono::seconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, d, [&] { return inWrite_; });
  }
  bool WaitCalls(size_t n, std::chrono::seconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, d, [&] { return calls_ >= n; });
  }
  std::vector<std::vector<uint8_t>> Writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> writes_;
  std::vector<size_t> failAt_;
  size_t calls_ = 0;
  bool hold_ = false, inWrite_ = false, closed_ = false;
};

bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds d) {
  return testkit::Eventually(cond, d);
}

TEST(BufferedStream, MessagesCrossAPipeReadInSmallPieces) {
  // Pieces of 5 bytes cut every header in two; 16383 cuts chunks just short of whole.
  for (size_t maxRead : {size_t{5}, size_t{16383}, size_t{100000}}) {
    SCOPED_TRACE("reads of at most " + std::to_string(maxRead) + " bytes");
    auto [a, b] = Pipe(maxRead);
    auto sender = NewBufferedStream(a, nullptr);
    auto receiver = NewBufferedStream(b, nullptr);
    ASSERT_TRUE(sender->Start(sync::Context()));
    ASSERT_TRUE(receiver->Start(sync::Context()));

    // A chunk carries up to 16368 payload bytes behind a 16-byte header, so these sizes give a
    // tiny message, exactly one chunk, one byte over, exactly two chunks, and five chunks (4 *
    // 16368 = 65472, with 4528 left).
    const std::vector<std::vector<uint8_t>> messages = {
        Message(1, 1), Message(16368, 2), Message(16369, 3), Message(32736, 4), Message(70000, 5)};
    sync::TaskGroup writer;
    // Write can wait for the one place in the send queue, so the writes run on a thread of their
    // own while this one reads.
    EXPECT_TRUE(writer.Go([&, s = sender] {
      for (const auto& m : messages) {
        auto w = s->Write(m);
        EXPECT_TRUE(w) << "write of " << m.size() << " bytes";
        if (w) EXPECT_EQ(*w, m.size());
      }
    }));
    auto pool = Pool(2, 100000);
    for (size_t i = 0; i < messages.size(); ++i) {
      auto r = receiver->Read(*pool);
      ASSERT_TRUE(r.err.ok()) << "message " << i << ": " << r.err.message();
      ASSERT_TRUE(r.buffer);
      EXPECT_EQ(std::vector<uint8_t>(r.buffer->begin(), r.buffer->begin() + r.count), messages[i])
          << "message " << i;
      // Five messages share two buffers: without this the third Read would wait for a buffer for
      // ever.
      pool->TrySend(std::move(*r.buffer));
    }
    writer.Wait();
    sender->Stop();
    receiver->Stop();
  }
}

TEST(BufferedStream, EndOfTheRawStreamClosesTheQueueThenReadsFailStopped) {
  auto [a, b] = Pipe();
  auto receiver = NewBufferedStream(b, nullptr);
  ASSERT_TRUE(receiver->Start(sync::Context()));
  // One buffer is enough for the repeated Reads below, as a Read that passes on the queue's error
  // hands out none.
  auto pool = Pool(1, 64);
  sync::TaskGroup closer;
  EXPECT_TRUE(closer.Go([a = a] {
    std::this_thread::sleep_for(50ms);  // lets the Read below start waiting, usually
    a->Close();
  }));
  // "queue closed" when the Read was already waiting, as it is unless this thread was
  // held up for the whole pause.
  auto first = receiver->Read(*pool).err;
  EXPECT_TRUE(first.Is(buffer::kErrQueueClosed) || first.Is(buffer::kErrRecvBufferStopped))
      << first.message();
  closer.Wait();
  // The receive thread stops its buffer after closing the queue.
  ASSERT_TRUE(WaitUntil(
      [&] { return receiver->Read(*pool).err.message() == "RecvBuffer is already stopped"; }, 10s))
      << "a later Read reports the stopped buffer";
}

TEST(BufferedStream, ShortPoolBufferGetsThePrefixAndShortBuffer) {
  auto [a, b] = Pipe();
  auto sender = NewBufferedStream(a, nullptr);
  auto receiver = NewBufferedStream(b, nullptr);
  sender->Start(sync::Context());
  receiver->Start(sync::Context());
  auto m = Message(20, 9);
  ASSERT_TRUE(sender->Write(m));
  auto pool = Pool(1, 8);
  auto r = receiver->Read(*pool);
  EXPECT_TRUE(r.err.Is(kErrShortBuffer)) << r.err.message();
  ASSERT_TRUE(r.buffer);
  EXPECT_EQ(r.count, 8u);
  EXPECT_EQ(*r.buffer, std::vector<uint8_t>(m.begin(), m.begin() + 8));
}

TEST(BufferedStream, OversizedMessageIsDroppedAndTheNextArrives) {
  auto [a, b] = Pipe(1000);
  auto sender = NewBufferedStream(a, nullptr);
  auto receiver = NewBufferedStream(b, nullptr, 20000);
  sender->Start(sync::Context());
  receiver->Start(sync::Context());
  // One byte over the limit of 20000, which the next message meets exactly. The pool buffer of
  // 30000 would hold either, so only the limit can drop the first. The single Read below shows
  // that the dropped message gives the reader no result.
  ASSERT_TRUE(sender->Write(Message(20001, 1)));
  ASSERT_TRUE(sender->Write(Message(20000, 2)));
  auto pool = Pool(1, 30000);
  auto r = receiver->Read(*pool);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.count, 20000u);
  EXPECT_EQ(std::vector<uint8_t>(r.buffer->begin(), r.buffer->begin() + r.count),
            Message(20000, 2));
}

TEST(BufferedStream, ImpossibleHeaderEndsTheReceiveSide) {
  auto [a, b] = Pipe();
  auto receiver = NewBufferedStream(b, nullptr);
  receiver->Start(sync::Context());
  std::vector<uint8_t> header(16, 0);
  header[4] = 0x7f;  // payload size 2^31 - 2^24 and more: never allocated
  // Goes straight into the pipe, with no payload behind it. Either error below is right: which one
  // Read sees depends on whether the receive thread has already stopped its buffer.
  ASSERT_TRUE(a->Write(std::span<const uint8_t>(header)));
  auto pool = Pool(1, 16);
  auto err = receiver->Read(*pool).err;
  EXPECT_TRUE(err.Is(buffer::kErrQueueClosed) || err.Is(buffer::kErrRecvBufferStopped))
      << err.message();
}

TEST(BufferedStream, CancellingTheStartContextStopsIt) {
  auto [a, b] = Pipe();
  auto [ctx, cancel] = sync::WithCancel(sync::Context());
  auto s = NewBufferedStream(b, nullptr);
  s->Start(ctx);
  cancel();
  // Checked with no wait in between, so the stop must have taken effect by the time cancel()
  // returns.
  EXPECT_TRUE(s->Stopped());
  auto w = s->Write(Message(3, 1));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "Failed to write message to stream");
  s->Wait();  // both threads end: nothing stays blocked on the raw stream
}

TEST(SendBuffer, WriteOnAStoppedBufferFailsAtOnce) {
  auto raw = std::make_shared<RecordingStream>();
  buffer::SendBuffer never(DefaultSendBufferConfig(), raw, nullptr);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(never.Write(Message(3, 1))) << "made stopped";
  buffer::SendBuffer stopped(DefaultSendBufferConfig(), raw, nullptr);
  stopped.Start(sync::Context());
  stopped.Stop();
  EXPECT_FALSE(stopped.Write(Message(3, 1))) << "after Stop";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "neither waited for room";
}

TEST(SendBuffer, WriteGivesUpAfterTheTimeOutWhileTheQueueStaysFull) {
  auto raw = std::make_shared<RecordingStream>();
  raw->Hold(true);
  auto config = DefaultSendBufferConfig();
  config.timeOut = 1s;
  buffer::SendBuffer s(config, raw, nullptr);
  s.Start(sync::Context());
  ASSERT_TRUE(s.Write(Message(3, 1)));
  // The send thread is now held inside the raw write with the first message, which leaves the
  // queue's one place free for the second; the third then finds it full until the time-out.
  ASSERT_TRUE(raw->WaitInWrite(10s)) << "the send thread took the first message";
  ASSERT_TRUE(s.Write(Message(3, 2))) << "the one queue place";
  EXPECT_FALSE(s.CanInsert());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.Write(Message(3, 3)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << "waited for the time-out";
  // Counts the message being written and the queued one, but not the write that gave up.
  EXPECT_EQ(s.GetSize(), 2);
  raw->Hold(false);
  ASSERT_TRUE(WaitUntil([&] { return s.IsEmpty(); }, 10s)) << "both messages sent";
  EXPECT_EQ(raw->Writes().size(), 2u);
}

TEST(SendBuffer, AfterAFailedBatchTheNextMessageStartsAtSeqZero) {
  auto raw = std::make_shared<RecordingStream>();
  raw->FailAt({1});  // the second chunk of the first message
  buffer::SendBuffer s(DefaultSendBufferConfig(), raw, nullptr);
  s.Start(sync::Context());
  // Payloads of 16368, 16368 and 7264 bytes. Call 0 succeeds, call 1 fails and the third chunk is
  // not tried, so the second message is call 2: WaitCalls(3) waits for it and writes[1] holds it.
  ASSERT_TRUE(s.Write(Message(40000, 1)));  // three chunks
  ASSERT_TRUE(raw->WaitCalls(2, 10s)) << "the failing write happened";
  ASSERT_TRUE(s.Write(Message(10, 2)));
  ASSERT_TRUE(raw->WaitCalls(3, 10s)) << "the second message was written";
  auto writes = raw->Writes();
  ASSERT_EQ(writes.size(), 2u) << "nothing of the first message after its failed chunk";
  auto next = buffer::NewChunkFromRawBytes(writes[1]);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->SeqID(), 0);
  EXPECT_TRUE(next->IsEOF());
  EXPECT_EQ(std::vector<uint8_t>(next->Payload().begin(), next->Payload().end()), Message(10, 2));
  EXPECT_TRUE(WaitUntil([&] { return s.IsEmpty(); }, 10s))
      << "the abandoned message is not counted";
}

TEST(SendBuffer, ThreeFailedBatchesInARowEndTheSendThread) {
  auto raw = std::make_shared<RecordingStream>();
  raw->FailAt({0, 1, 2});
  buffer::SendBuffer s(DefaultSendBufferConfig(), raw, nullptr);
  s.Start(sync::Context());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.Write(Message(5, i))) << "message " << i;
    // Each message is one chunk, so message i is call i. Waiting for its failure before the next
    // Write keeps the messages from sharing a batch, which gives three failures in a row.
    ASSERT_TRUE(raw->WaitCalls(i + 1, 10s)) << "message " << i << " tried";
  }
  s.Wait();  // returns only because the thread ended
  // The thread is gone but the buffer was not stopped, so Write still queues: its success does not
  // mean that the bytes reach the raw stream.
  EXPECT_TRUE(s.Write(Message(5, 9))) << "one more fits into the queue";
  EXPECT_TRUE(raw->Writes().empty());
}

TEST(SendBuffer, EmptyMessageWritesNothing) {
  auto raw = std::make_shared<RecordingStream>();
  buffer::SendBuffer s(DefaultSendBufferConfig(), raw, nullptr);
  s.Start(sync::Context());
  ASSERT_TRUE(s.Write({}));
  ASSERT_TRUE(s.Write(Message(2, 1)));
  ASSERT_TRUE(raw->WaitCalls(1, 10s));
  // Waits until both messages are dealt with; otherwise a write made for the empty one could
  // satisfy WaitCalls(1), and the count below would be taken too early.
  ASSERT_TRUE(WaitUntil([&] { return s.IsEmpty(); }, 10s));
  EXPECT_EQ(raw->Writes().size(), 1u);
}

}  // namespace
}  // namespace corvex::p2pl::transport
