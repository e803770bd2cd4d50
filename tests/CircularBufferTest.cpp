// The byte ring: sizes and rounding, growth that keeps the byte order (also across the
// wrap), the no-wait results, end of writing, and the waits that reads, writes and
// Terminate release.
#include "CircularBuffer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <atomic>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A byte stream whose every position has its own value (no short period), so that any
// byte out of order shows.
struct TPattern {
  int64_t Position = 0;
  std::vector<uint8_t> Next(int ACount) {
    std::vector<uint8_t> v(ACount);
    for (auto &b : v) {
      b = uint8_t(Position * 7 + (Position >> 8) * 13 + (Position >> 16));
      Position++;
    }
    return v;
  }
};

// Runs ABody on the calling thread named AName (so that a test can see it wait).
template <class TBody> int Named(const char *AName, TBody ABody) {
  pthread_setname_np(pthread_self(), AName);
  return ABody();
}

// Reads ACount bytes and checks they continue the expected pattern.
void ExpectRead(TCircularBuffer &ARing, TPattern &AExpected, int ACount) {
  std::vector<uint8_t> got(ACount);
  int done = 0;
  while (done < ACount) {
    const int n = ARing.Read(got.data() + done, ACount - done);
    ASSERT_GT(n, 0);
    done += n;
  }
  const int64_t at = AExpected.Position;
  ASSERT_EQ(got, AExpected.Next(ACount)) << "bytes out of order from stream position " << at;
}

TEST(CircularBufferTest, CapacityIsRoundedAndHoldsOneByteLess) {
  const struct {
    int Asked, Capacity;
  } cases[] = {{0, 8192}, {1, 8192}, {8192, 8192}, {8193, 16384}, {1048576, 1048576}};
  for (const auto &c : cases) {
    TCircularBuffer ring(c.Asked);
    ring.SetAutoGrow(false);
    ring.SetWaitForSpace(false);
    EXPECT_EQ(ring.Capacity(), c.Capacity) << c.Asked;
    EXPECT_EQ(ring.SpaceSize(), c.Capacity - 1);
    std::vector<uint8_t> data(c.Capacity - 1);
    EXPECT_EQ(ring.Write(data.data(), int(data.size())), c.Capacity - 1);
    EXPECT_TRUE(ring.IsFull());
    EXPECT_EQ(ring.Write(data.data(), 1), 0) << "full, no growing, no waiting";
  }
  EXPECT_EQ(TCircularBuffer().Capacity(), 1048576);
}

TEST(CircularBufferTest, TwoMegabytesIntoOneMegabyteRingKeepOrder) {
  TCircularBuffer ring;
  TPattern in, out;
  EXPECT_EQ(ring.Write(in.Next(1 << 20).data(), 1 << 20), 1 << 20);
  EXPECT_EQ(ring.Write(in.Next(1 << 20).data(), 1 << 20), 1 << 20);
  EXPECT_EQ(ring.DataSize(), 2 << 20);
  EXPECT_EQ(ring.Capacity() % 8192, 0);
  EXPECT_GT(ring.Capacity(), 2 << 20);
  ExpectRead(ring, out, 2 << 20);
  EXPECT_TRUE(ring.IsEmpty());
  EXPECT_EQ(ring.WriteCount(), 2 << 20);
  EXPECT_EQ(ring.ReadCount(), 2 << 20);
}

TEST(CircularBufferTest, GrowingWhileTheDataWrapsKeepsOrder) {
  // Head and tail at several places, then a write that does not fit: the wrapped part
  // must follow the part before the old end.
  for (int headAt : {8192 * 3, 8192 * 60, 8192 * 127}) {
    TCircularBuffer ring(8192 * 128);
    TPattern in, out;
    ring.Write(in.Next(headAt).data(), headAt);
    ExpectRead(ring, out, headAt - 100);
    const int wrapping = 8192 * 100;
    ASSERT_EQ(ring.Write(in.Next(wrapping).data(), wrapping), wrapping);
    const int growing = 8192 * 40;
    ASSERT_EQ(ring.Write(in.Next(growing).data(), growing), growing);
    EXPECT_GT(ring.Capacity(), 8192 * 128);
    ExpectRead(ring, out, 100 + wrapping + growing);
    EXPECT_TRUE(ring.IsEmpty());
  }
}

TEST(CircularBufferTest, SetCapacityKeepsTheBufferedBytes) {
  TCircularBuffer ring(8192 * 4);
  TPattern in, out;
  ring.Write(in.Next(8192 * 3).data(), 8192 * 3);
  ExpectRead(ring, out, 8192 * 2);
  ring.Write(in.Next(8192 * 2).data(), 8192 * 2); // wraps
  ring.SetCapacity(1);
  EXPECT_EQ(ring.Capacity(), 8192 * 4) << "never below what is buffered";
  ring.SetCapacity(8192 * 10);
  EXPECT_EQ(ring.Capacity(), 8192 * 10);
  ExpectRead(ring, out, 8192 * 3);
}

TEST(CircularBufferTest, NoWaitResultsAndDiscard) {
  TCircularBuffer ring(8192);
  ring.SetWaitForData(false);
  uint8_t b[16] = {};
  EXPECT_EQ(ring.Read(b, 16), 0) << "empty, no waiting";
  ring.Write(b, 10);
  EXPECT_EQ(ring.Discard(4), 4);
  EXPECT_EQ(ring.Discard(100), 6) << "at most what is buffered";
  EXPECT_TRUE(ring.IsEmpty());

  // A count that can never fit grows the ring even with auto-grow off.
  ring.SetAutoGrow(false);
  std::vector<uint8_t> big(8192);
  EXPECT_EQ(ring.Write(big.data(), 8192), 8192);
  EXPECT_GE(ring.Capacity(), 16384);
}

TEST(CircularBufferTest, ReadAfterEndWritingDrainsThenReturnsMinusOneAtOnce) {
  TCircularBuffer ring(8192);
  uint8_t b[8] = {1, 2, 3};
  ring.Write(b, 3);
  ring.EndWriting();
  EXPECT_EQ(ring.Read(b, 8), 3);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ring.Read(b, 8), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ring.Reset();
  ring.SetWaitForData(false);
  EXPECT_EQ(ring.Read(b, 8), 0) << "Reset clears end of writing";
}

TEST(CircularBufferTest, TerminateReleasesBlockedReaderAndWriter) {
  TCircularBuffer ring(8192);
  ring.SetAutoGrow(false);
  std::vector<uint8_t> full(8191);
  ring.Write(full.data(), 8191);
  TCircularBuffer empty(8192);

  uint8_t b[8];
  auto writer = std::async(std::launch::async, [&] { return Named("ringwriter", [&] { return ring.Write(b, 8); }); });
  auto reader = std::async(std::launch::async, [&] { return Named("ringreader", [&] { return empty.Read(b, 8); }); });
  EXPECT_TRUE(WaitForThreadsAsleep("ringwriter", 1)) << "a full ring makes the writer wait";
  EXPECT_TRUE(WaitForThreadsAsleep("ringreader", 1)) << "an empty ring makes the reader wait";
  ring.Terminate();
  empty.Terminate();
  EXPECT_EQ(writer.get(), -1);
  EXPECT_EQ(reader.get(), -1);
  EXPECT_EQ(ring.Read(b, 8), -1) << "buffered data is not read after Terminate";
  EXPECT_EQ(ring.Discard(8), -1);
  ring.Reset();
  EXPECT_TRUE(ring.IsEmpty());
  EXPECT_EQ(ring.Write(b, 8), 8);
}

// Terminate returns once the threads it released have left the ring, so its owner may
// destroy it at once. The waiters share one processor with a thread that keeps it busy
// and run only when it has nothing else to do, as on a machine loaded with other work,
// where a released thread may wait long before it runs again; the sanitizer builds
// report the use of a destroyed ring by one that was left behind.
TEST(CircularBufferTest, TheRingMayGoRightAfterTerminate) {
  constexpr size_t Waiters = 4;
  cpu_set_t one;
  CPU_ZERO(&one);
  ASSERT_EQ(sched_getaffinity(0, sizeof one, &one), 0);
  const int cpu = [&] {
    for (int c = 0;; c++)
      if (CPU_ISSET(c, &one))
        return c;
  }();
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  auto onThatProcessor = [&] { pthread_setaffinity_np(pthread_self(), sizeof one, &one); };
  for (bool writers : {false, true}) {
    SCOPED_TRACE(writers ? "writers" : "readers");
    auto ring = std::make_unique<TCircularBuffer>(8192);
    ring->SetAutoGrow(false);
    if (writers) {
      std::vector<uint8_t> full(8191);
      ring->Write(full.data(), 8191);
    }
    TCircularBuffer *r = ring.get();
    std::vector<std::future<int>> results;
    for (size_t i = 0; i < Waiters; i++)
      results.push_back(std::async(std::launch::async, [r, writers, &onThatProcessor] {
        return Named("ringwaiter", [&] {
          onThatProcessor();
          sched_param idle{};
          pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
          uint8_t b[8] = {};
          return writers ? r->Write(b, 8) : r->Read(b, 8);
        });
      }));
    EXPECT_TRUE(WaitForThreadsAsleep("ringwaiter", Waiters));
    std::atomic<bool> busy{true};
    std::thread load([&] {
      onThatProcessor();
      while (busy)
        ;
    });
    ring->Terminate();
    ring.reset();
    busy = false;
    load.join();
    for (auto &result : results)
      EXPECT_EQ(result.get(), -1);
  }
}

TEST(CircularBufferTest, ReadReleasesWriterBlockedOnFullRing) {
  TCircularBuffer ring(8192);
  ring.SetAutoGrow(false);
  TPattern in, out;
  ring.Write(in.Next(8000).data(), 8000);
  const auto more = in.Next(1000);
  auto writer = std::async(std::launch::async, [&] { return ring.Write(more.data(), 1000); });
  EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout);
  ExpectRead(ring, out, 500);
  EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout) << "1000 bytes do not fit yet";
  ExpectRead(ring, out, 500);
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(writer.get(), 1000);
  EXPECT_EQ(ring.Capacity(), 8192);
  ExpectRead(ring, out, 8000);
}

// One writer and one reader at once through a small ring that wraps many times.
TEST(CircularBufferTest, WriterAndReaderThreadsStreamInOrder) {
  TCircularBuffer ring(8192);
  ring.SetAutoGrow(false);
  constexpr int chunks = 400;
  auto writer = std::async(std::launch::async, [&] {
    TPattern in;
    for (int i = 0; i < chunks; i++)
      if (ring.Write(in.Next(3001).data(), 3001) != 3001)
        return false;
    ring.EndWriting();
    return true;
  });
  TPattern out;
  std::vector<uint8_t> got;
  uint8_t b[4096];
  for (int n; (n = ring.Read(b, sizeof b)) > 0;)
    got.insert(got.end(), b, b + n);
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(got, out.Next(chunks * 3001));
}

} // namespace
