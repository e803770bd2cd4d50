// Thread queues and object pools: capacity, per-stream ends in both directions, shell
// recycling, and many senders and receivers at once.
#include "FFmpegHeader.h"
#include "TestSupport.h"
#include "ThreadQueue.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A pool of plain counters whose create/reset/free calls are counted.
std::atomic<int> GCreated{0}, GReset{0}, GFreed{0};

// Counts each creation and hands the pool a fresh int holding 0, which the pool owns until
// CountFree takes it back.
void *CountCreate() {
  GCreated++;
  return std::make_unique<int>(0).release();
}
void CountReset(void *AObj) {
  GReset++;
  *static_cast<int *>(AObj) = 0;
}
void CountFree(void **AObj) {
  GFreed++;
  // The unique_ptr takes the object back and deletes it at scope end. Nulling the slot shows the
  // caller that nothing is left to free.
  std::unique_ptr<int> obj(static_cast<int *>(*AObj));
  *AObj = nullptr;
}

// A packet pool whose shell allocations are counted.
std::atomic<int> GPacketShells{0};
// Counting shell allocations lets the steady-state test check that the pool reuses shells instead
// of allocating one per send.
void *CountedPacketCreate() {
  GPacketShells++;
  return ff::av_packet_alloc();
}
void PacketReset(void *AObj) { ff::av_packet_unref(static_cast<AVPacket *>(AObj)); }
void PacketFree(void **AObj) {
  // av_packet_free needs a typed AVPacket**, so the void slot is copied into a local first and
  // then cleared by hand.
  AVPacket *pkt = static_cast<AVPacket *>(*AObj);
  ff::av_packet_free(&pkt);
  *AObj = nullptr;
}

// EXPECT rather than ASSERT, because gtest's ASSERT cannot return from a function that returns a
// value. The 16 payload bytes let later checks see whether a send took the data away (size 0) or
// left it with the caller (size 16).
TAVPacketPtr MakePacket(int64_t APts, int ASize = 16) {
  TAVPacketPtr pkt(ff::av_packet_alloc());
  EXPECT_EQ(ff::av_new_packet(pkt.get(), ASize), 0);
  pkt->pts = APts;
  return pkt;
}

// Each queue gets its own packet pool, and ThreadQueueMovePacket moves the caller's packet into a
// pooled shell.
TThreadQueuePtr PacketQueue(uint32_t AStreams, size_t ACapacity = 8) {
  return TThreadQueuePtr(ThreadQueueAlloc(AStreams, ACapacity, ObjPoolAllocPackets(), ThreadQueueMovePacket));
}

class ThreadQueueTest : public ::testing::Test {
protected:
  void SetUp() override { EnsureLibAV(); }
};

// The test allocates OBJPOOL_SIZE + 1 objects and expects 33 creations, so the pool holds 32.
// Releasing all 33 fills the pool and leaves one to be freed.
TEST(ObjPoolTest, RecyclesMostRecentAndKeepsAtMost32) {
  GCreated = GReset = GFreed = 0;
  ObjPool *pool = ObjPoolAlloc(CountCreate, CountReset, CountFree);
  ASSERT_NE(pool, nullptr);

  std::vector<int *> objs(OBJPOOL_SIZE + 1);
  for (int *&o : objs)
    ASSERT_EQ(ObjPoolGet(pool, &o), 0);
  EXPECT_EQ(GCreated, 33);
  *objs[5] = 42;
  for (int *&o : objs) {
    ObjPoolRelease(pool, &o);
    EXPECT_EQ(o, nullptr);
  }
  // Every release resets, including the 33rd, which resets its object and then frees it because
  // the pool is full.
  EXPECT_EQ(GReset, 33);
  EXPECT_EQ(GFreed, 1); // the 33rd release found the pool full

  int *again = nullptr;
  ASSERT_EQ(ObjPoolGet(pool, &again), 0);
  EXPECT_EQ(GCreated, 33); // taken from the pool, not created
  EXPECT_EQ(*again, 0);    // reset on release
  ObjPoolRelease(pool, &again);

  int *none = nullptr;
  ObjPoolRelease(pool, &none); // nothing for none
  // Only the release of again counted here (33 + 1 = 34); releasing a null pointer neither resets
  // nor frees.
  EXPECT_EQ(GReset, 34);

  ObjPoolFree(&pool);
  EXPECT_EQ(pool, nullptr);
  // Freeing the pool frees the 32 objects it held, which with the earlier overflow free makes 33.
  EXPECT_EQ(GFreed, 33);
  ObjPoolFree(&pool); // nothing for none
}

TEST_F(ThreadQueueTest, SendWithoutShellLeavesItemWithCaller) {
  // The creator always returns null, so the pool can never supply a shell for the send.
  TThreadQueuePtr tq(ThreadQueueAlloc(1, 8, ObjPoolAlloc([]() -> void * { return nullptr; }, PacketReset, PacketFree),
                                      ThreadQueueMovePacket));
  TAVPacketPtr pkt = MakePacket(7);
  // The send fails before moving anything, so size and pts stay as MakePacket set them.
  EXPECT_EQ(ThreadQueueSend(tq.get(), 0, pkt.get()), AVERROR(ENOMEM));
  EXPECT_EQ(pkt->size, 16);
  EXPECT_EQ(pkt->pts, 7);
}

TEST_F(ThreadQueueTest, NoQueueWithoutAPool) {
  // the pool allocation that failed before the queue was asked for
  EXPECT_EQ(ThreadQueueAlloc(1, 8, nullptr, ThreadQueueMovePacket), nullptr);
}

// Capacity is 8 items for the queue. The ninth send either waits for room or, through TrySend,
// returns EAGAIN at once and keeps the packet.
TEST_F(ThreadQueueTest, NinthSendBlocksUntilOneReceiveOrIsRefusedWithoutWaiting) {
  auto tq = PacketQueue(1);
  for (int i = 0; i < 8; i++)
    ASSERT_EQ(ThreadQueueSend(tq.get(), 0, MakePacket(i).get()), 0);
  TAVPacketPtr refused = MakePacket(99);
  EXPECT_EQ(ThreadQueueTrySend(tq.get(), 0, refused.get()), AVERROR(EAGAIN));
  EXPECT_EQ(refused->size, 16); // still the caller's

  std::atomic<bool> sent{false};
  auto ninth = std::async(std::launch::async, [&] {
    int ret = ThreadQueueSend(tq.get(), 0, MakePacket(8).get());
    sent = true;
    return ret;
  });
  // A 50 ms timeout stands for "still blocked". The flag confirms the send has not returned.
  EXPECT_EQ(ninth.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(sent);

  TAVPacketPtr pkt(ff::av_packet_alloc());
  int stream = -2;
  // One receive frees a slot, which lets the blocked ninth send finish. Items then come out in
  // send order: pts 0, then 1 through 8.
  ASSERT_EQ(ThreadQueueReceive(tq.get(), &stream, pkt.get()), 0);
  EXPECT_EQ(stream, 0);
  EXPECT_EQ(pkt->pts, 0);
  EXPECT_EQ(ninth.get(), 0);
  for (int i = 1; i <= 8; i++) {
    ff::av_packet_unref(pkt.get());
    ASSERT_EQ(ThreadQueueReceive(tq.get(), &stream, pkt.get()), 0);
    EXPECT_EQ(pkt->pts, i);
    EXPECT_EQ(pkt->size, 16);
  }
}

// Ends are per stream and come after that stream's queued items. A finished stream refuses further
// sends with EINVAL.
TEST_F(ThreadQueueTest, EndsArriveAfterQueuedItemsPerStreamThenForAll) {
  auto tq = PacketQueue(3);
  ASSERT_EQ(ThreadQueueSend(tq.get(), 0, MakePacket(1).get()), 0);
  ASSERT_EQ(ThreadQueueSend(tq.get(), 1, MakePacket(2).get()), 0);
  ASSERT_EQ(ThreadQueueSend(tq.get(), 0, MakePacket(3).get()), 0);
  ThreadQueueSendFinish(tq.get(), 0);
  EXPECT_EQ(ThreadQueueSend(tq.get(), 0, MakePacket(4).get()), AVERROR(EINVAL));
  ThreadQueueSendFinish(tq.get(), 2);

  struct Step {
    int ret, stream;
    int64_t pts;
  };
  // Expected trace: items 1, 2 and 3 in send order; then stream 0's end after its two items; then
  // stream 2's end, which had no items; stream 1 stays open.
  const Step steps[] = {
      {0, 0, 1}, {0, 1, 2}, {0, 0, 3}, {AVERROR_EOF, 0, 0}, {AVERROR_EOF, 2, 0},
  };
  TAVPacketPtr pkt(ff::av_packet_alloc());
  for (const Step &s : steps) {
    int stream = -2;
    ASSERT_EQ(ThreadQueueReceive(tq.get(), &stream, pkt.get()), s.ret);
    EXPECT_EQ(stream, s.stream);
    if (s.ret == 0) {
      EXPECT_EQ(pkt->pts, s.pts);
    }
    ff::av_packet_unref(pkt.get());
  }

  // stream 1 is still open: the receiver waits until it ends
  int stream = -2;
  // Stream 1 has neither items nor an end, so this receive blocks until SendFinish(1).
  auto last = std::async(std::launch::async, [&] { return ThreadQueueReceive(tq.get(), &stream, pkt.get()); });
  EXPECT_EQ(last.wait_for(30ms), std::future_status::timeout);
  ThreadQueueSendFinish(tq.get(), 1);
  EXPECT_EQ(last.get(), AVERROR_EOF);
  EXPECT_EQ(stream, 1);
  // Once every stream has ended, each further receive returns EOF with stream -1.
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(ThreadQueueReceive(tq.get(), &stream, pkt.get()), AVERROR_EOF);
    EXPECT_EQ(stream, -1);
  }
}

TEST_F(ThreadQueueTest, ReceiveFinishWakesBlockedSenderAndDropsQueuedItems) {
  // Four sends fill a capacity of 4, so the fifth send below must block.
  auto tq = PacketQueue(2, 4);
  ASSERT_EQ(ThreadQueueSend(tq.get(), 1, MakePacket(10).get()), 0);
  ASSERT_EQ(ThreadQueueSend(tq.get(), 0, MakePacket(11).get()), 0);
  ASSERT_EQ(ThreadQueueSend(tq.get(), 1, MakePacket(12).get()), 0);
  ASSERT_EQ(ThreadQueueSend(tq.get(), 0, MakePacket(13).get()), 0);

  TAVPacketPtr blocked = MakePacket(14);
  auto sender = std::async(std::launch::async, [&] { return ThreadQueueSend(tq.get(), 1, blocked.get()); });
  EXPECT_EQ(sender.wait_for(30ms), std::future_status::timeout);
  // Finishing stream 1 on the receiving side wakes its blocked sender with EOF, and the packet
  // stays with the caller.
  ThreadQueueReceiveFinish(tq.get(), 1);
  EXPECT_EQ(sender.get(), AVERROR_EOF);
  EXPECT_EQ(blocked->size, 16); // the item stays with the caller
  EXPECT_EQ(ThreadQueueSend(tq.get(), 1, blocked.get()), AVERROR(EINVAL));

  TAVPacketPtr pkt(ff::av_packet_alloc());
  int stream = -2;
  // The queued stream-1 items 10 and 12 were dropped, so only stream 0's 11 and 13 arrive.
  for (int64_t pts : {11, 13}) {
    ASSERT_EQ(ThreadQueueReceive(tq.get(), &stream, pkt.get()), 0);
    EXPECT_EQ(stream, 0);
    EXPECT_EQ(pkt->pts, pts);
    ff::av_packet_unref(pkt.get());
  }
  ThreadQueueSendFinish(tq.get(), 0);
  EXPECT_EQ(ThreadQueueReceive(tq.get(), &stream, pkt.get()), AVERROR_EOF);
  EXPECT_EQ(stream, 0);
  // Stream 1 was ended by the receiver, so no EOF is delivered for it. Receive goes straight to
  // the all-ended -1.
  EXPECT_EQ(ThreadQueueReceive(tq.get(), &stream, pkt.get()), AVERROR_EOF);
  EXPECT_EQ(stream, -1);
}

TEST_F(ThreadQueueTest, SteadyStateReusesShellsAndFreeReleasesQueuedItems) {
  GPacketShells = 0;
  ThreadQueue *tq =
      ThreadQueueAlloc(1, 8, ObjPoolAlloc(CountedPacketCreate, PacketReset, PacketFree), ThreadQueueMovePacket);
  ASSERT_NE(tq, nullptr);
  TAVPacketPtr pkt(ff::av_packet_alloc());
  int stream;
  // Sends are drained in batches of 8 after every eighth send (i % 8 == 7), so at most 8 items are
  // ever in the queue. Reused shells keep GPacketShells at or below 8.
  for (int i = 0; i < 1000; i++) {
    ASSERT_EQ(ThreadQueueSend(tq, 0, MakePacket(i).get()), 0);
    if (i % 8 == 7)
      for (int j = 0; j < 8; j++) {
        ASSERT_EQ(ThreadQueueReceive(tq, &stream, pkt.get()), 0);
        ff::av_packet_unref(pkt.get());
      }
  }
  EXPECT_LE(GPacketShells, 8);
  // items still queued are released with the queue (the leak checker watches this)
  for (int i = 0; i < 5; i++)
    ASSERT_EQ(ThreadQueueSend(tq, 0, MakePacket(i, 1000).get()), 0);
  // The free releases the 5 queued 1000-byte packets and nulls tq, so the second free has nothing
  // to do.
  ThreadQueueFree(&tq);
  EXPECT_EQ(tq, nullptr);
  ThreadQueueFree(&tq);
}

TEST_F(ThreadQueueTest, ManySendersAndReceiversKeepPerStreamOrder) {
  // Four senders each send 2000 items and then finish their stream while two receivers compete for
  // items.
  constexpr int kStreams = 4, kItems = 2000;
  auto tq = PacketQueue(kStreams);
  std::vector<std::thread> senders;
  for (int s = 0; s < kStreams; s++)
    senders.emplace_back([&, s] {
      for (int i = 0; i < kItems; i++)
        ASSERT_EQ(ThreadQueueSend(tq.get(), s, MakePacket(i, 4).get()), 0);
      ThreadQueueSendFinish(tq.get(), s);
    });

  // each receiver sees every stream's items in increasing order; together they see all
  std::map<int, std::vector<int64_t>> got[2];
  std::atomic<int> ends{0}, allEnds{0};
  std::vector<std::thread> receivers;
  for (int r = 0; r < 2; r++)
    receivers.emplace_back([&, r] {
      TAVPacketPtr pkt(ff::av_packet_alloc());
      for (;;) {
        int stream;
        int ret = ThreadQueueReceive(tq.get(), &stream, pkt.get());
        // EOF with a stream index is one stream's end; a negative stream means all streams have
        // ended. Each receiver sees that once, so allEnds reaches 2.
        if (ret == AVERROR_EOF) {
          if (stream < 0) {
            allEnds++;
            return;
          }
          ends++;
          continue;
        }
        ASSERT_EQ(ret, 0);
        got[r][stream].push_back(pkt->pts);
        ff::av_packet_unref(pkt.get());
      }
    });
  for (auto &t : senders)
    t.join();
  for (auto &t : receivers)
    t.join();
  // Each stream's end reaches exactly one receiver, so the count is 4.
  EXPECT_EQ(ends, kStreams);
  EXPECT_EQ(allEnds, 2);
  for (int s = 0; s < kStreams; s++) {
    std::vector<int> seen(kItems, 0);
    for (auto &g : got) {
      // Within one receiver a stream's pts must strictly increase. Across both receivers, seen
      // must count each of the 2000 items exactly once.
      for (size_t i = 1; i < g[s].size(); i++)
        ASSERT_LT(g[s][i - 1], g[s][i]);
      for (int64_t pts : g[s])
        seen[pts]++;
    }
    for (int i = 0; i < kItems; i++)
      ASSERT_EQ(seen[i], 1) << "stream " << s << " item " << i;
  }
}

} // namespace
