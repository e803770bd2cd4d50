#include "ThreadQueue.h"

#include "FFmpegHeader.h"

#include <array>
#include <new>
#include <vector>

// ---- Object pool ----

struct ObjPool {
  std::array<void *, OBJPOOL_SIZE> items{};
  int count = 0;
  ObjPoolCreateFn create_fn = nullptr;
  ObjPoolResetFn reset_fn = nullptr;
  ObjPoolFreeFn free_fn = nullptr;

  ~ObjPool() {
    for (int i = 0; i < count; i++)
      free_fn(&items[i]);
  }
};

ObjPool *ObjPoolAlloc(ObjPoolCreateFn ACreate, ObjPoolResetFn AReset, ObjPoolFreeFn AFree) {
  try {
    auto pool = std::make_unique<ObjPool>();
    pool->create_fn = ACreate;
    pool->reset_fn = AReset;
    pool->free_fn = AFree;
    return pool.release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

namespace {

void *PacketCreate() { return ff::av_packet_alloc(); }
void PacketReset(void *AObj) { ff::av_packet_unref(static_cast<AVPacket *>(AObj)); }
void PacketFree(void **AObj) {
  AVPacket *pkt = static_cast<AVPacket *>(*AObj);
  ff::av_packet_free(&pkt);
  *AObj = nullptr;
}

void *FrameCreate() { return ff::av_frame_alloc(); }
void FrameReset(void *AObj) { ff::av_frame_unref(static_cast<AVFrame *>(AObj)); }
void FrameFree(void **AObj) {
  AVFrame *frame = static_cast<AVFrame *>(*AObj);
  ff::av_frame_free(&frame);
  *AObj = nullptr;
}

} // namespace

ObjPool *ObjPoolAllocPackets() { return ObjPoolAlloc(PacketCreate, PacketReset, PacketFree); }
ObjPool *ObjPoolAllocFrames() { return ObjPoolAlloc(FrameCreate, FrameReset, FrameFree); }

void ObjPoolFree(ObjPool **APool) {
  std::unique_ptr<ObjPool> pool(*APool);
  *APool = nullptr;
}

int ObjPoolGet(ObjPool *APool, void **AObj) {
  if (APool->count > 0) {
    *AObj = APool->items[--APool->count];
    APool->items[APool->count] = nullptr;
    return 0;
  }
  *AObj = APool->create_fn();
  return *AObj ? 0 : AVERROR(ENOMEM);
}

void ObjPoolRelease(ObjPool *APool, void **AObj) {
  if (!*AObj)
    return;
  APool->reset_fn(*AObj);
  if (APool->count < OBJPOOL_SIZE)
    APool->items[APool->count++] = *AObj;
  else
    APool->free_fn(AObj);
  *AObj = nullptr;
}

// ---- Thread queue ----

void ThreadQueueMovePacket(void *ADst, void *ASrc) {
  ff::av_packet_move_ref(static_cast<AVPacket *>(ADst), static_cast<AVPacket *>(ASrc));
}

void ThreadQueueMoveFrame(void *ADst, void *ASrc) {
  ff::av_frame_move_ref(static_cast<AVFrame *>(ADst), static_cast<AVFrame *>(ASrc));
}

namespace {

enum : int32_t {
  SEND_CLOSED = 1,
  RECV_CLOSED = 2,
};

struct TQElement {
  void *obj;
  uint32_t stream;
};

} // namespace

// The stream count and the move function are fixed at allocation; `lock` guards the rest.
// The FIFO is a ring of fixed capacity.
struct ThreadQueue {
  ThreadQueue(uint32_t AStreamCount, size_t ACapacity, TObjPoolPtr APool, ThreadQueueMoveFn AMove)
      : stream_count(AStreamCount), move_fn(AMove), stream_state(AStreamCount, 0), fifo(ACapacity),
        pool(std::move(APool)) {}

  const uint32_t stream_count;
  const ThreadQueueMoveFn move_fn;

  TMutex lock;
  TCondition cond;
  int waiters GUARDED_BY(lock) = 0; // threads waiting on cond; a change with no waiter needs no wake-up

  std::vector<int32_t> stream_state GUARDED_BY(lock);
  std::vector<TQElement> fifo GUARDED_BY(lock);
  size_t head GUARDED_BY(lock) = 0;
  size_t fill GUARDED_BY(lock) = 0;
  TObjPoolPtr pool GUARDED_BY(lock);

  ~ThreadQueue() {
    while (fill > 0)
      ObjPoolRelease(pool.get(), &Pop().obj);
  }

  TQElement &Pop() REQUIRES(lock) {
    TQElement &e = fifo[head];
    head = (head + 1) % fifo.size();
    fill--;
    return e;
  }

  void Wait(TLock &AGuard) REQUIRES(lock) {
    waiters++;
    cond.wait(AGuard);
    waiters--;
  }

  // Wakes the waiters after AGuard is released, so that a woken thread does not block
  // again at once on the lock the caller still holds. The analysis cannot follow a lock
  // left in a function other than the one that took it: the caller returns right after.
  void Broadcast(TLock &AGuard) NO_THREAD_SAFETY_ANALYSIS {
    const bool wake = waiters > 0;
    AGuard.unlock();
    if (wake)
      cond.notify_all();
  }
};

ThreadQueue *ThreadQueueAlloc(uint32_t AStreamCount, size_t ACapacity, ObjPool *APool, ThreadQueueMoveFn AMove) {
  TObjPoolPtr pool(APool);
  ENGINE_ASSERT(ACapacity >= 1);
  if (!pool) // the caller's pool allocation failed
    return nullptr;
  try {
    return std::make_unique<ThreadQueue>(AStreamCount, ACapacity, std::move(pool), AMove).release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void ThreadQueueFree(ThreadQueue **AQueue) {
  std::unique_ptr<ThreadQueue> tq(*AQueue);
  *AQueue = nullptr;
}

namespace {

int SendItem(ThreadQueue *ATq, uint32_t AStream, void *AItem, bool AWait) {
  TLock g(ATq->lock);
  ENGINE_ASSERT(AStream < ATq->stream_count);
  int32_t &state = ATq->stream_state[AStream];
  if (state & SEND_CLOSED)
    return AVERROR(EINVAL);
  while (!(state & RECV_CLOSED) && ATq->fill == ATq->fifo.size()) {
    if (!AWait)
      return AVERROR(EAGAIN);
    ATq->Wait(g);
  }
  if (state & RECV_CLOSED) {
    state |= SEND_CLOSED;
    ATq->Broadcast(g);
    return AVERROR_EOF;
  }
  void *shell = nullptr;
  int ret = ObjPoolGet(ATq->pool.get(), &shell);
  if (ret < 0)
    return ret;
  ATq->move_fn(shell, AItem);
  ATq->fifo[(ATq->head + ATq->fill) % ATq->fifo.size()] = {shell, AStream};
  ATq->fill++;
  ATq->Broadcast(g);
  return 0;
}

} // namespace

int ThreadQueueSend(ThreadQueue *ATq, uint32_t AStream, void *AItem) { return SendItem(ATq, AStream, AItem, true); }

int ThreadQueueTrySend(ThreadQueue *ATq, uint32_t AStream, void *AItem) { return SendItem(ATq, AStream, AItem, false); }

namespace {

int ReceiveLocked(ThreadQueue *ATq, int *AStream, void *AItem) REQUIRES(ATq->lock) {
  while (ATq->fill > 0) {
    TQElement &e = ATq->Pop();
    if (ATq->stream_state[e.stream] & RECV_CLOSED) {
      ObjPoolRelease(ATq->pool.get(), &e.obj);
      continue;
    }
    ATq->move_fn(AItem, e.obj);
    ObjPoolRelease(ATq->pool.get(), &e.obj);
    *AStream = int(e.stream);
    return 0;
  }
  uint32_t closed = 0;
  for (uint32_t i = 0; i < ATq->stream_count; i++) {
    int32_t &state = ATq->stream_state[i];
    if (state & RECV_CLOSED) {
      closed++;
      continue;
    }
    if (state) {
      // the sending side is closed: report this stream's end exactly once
      state |= RECV_CLOSED;
      *AStream = int(i);
      return AVERROR_EOF;
    }
  }
  return closed == ATq->stream_count ? AVERROR_EOF : AVERROR(EAGAIN);
}

} // namespace

int ThreadQueueReceive(ThreadQueue *ATq, int *AStream, void *AItem) {
  *AStream = -1;
  TLock g(ATq->lock);
  for (;;) {
    size_t fill = ATq->fill;
    int ret = ReceiveLocked(ATq, AStream, AItem);
    if (ret != AVERROR(EAGAIN)) {
      // a sender may be waiting for room; an end report may also complete a closing
      if (ATq->fill != fill || ret == AVERROR_EOF)
        ATq->Broadcast(g);
      return ret;
    }
    // items of closed streams made room: a waiting sender is woken before this waits
    if (ATq->fill != fill && ATq->waiters > 0)
      ATq->cond.notify_all();
    ATq->Wait(g);
  }
}

void ThreadQueueSendFinish(ThreadQueue *ATq, uint32_t AStream) {
  TLock g(ATq->lock);
  ENGINE_ASSERT(AStream < ATq->stream_count);
  ATq->stream_state[AStream] |= SEND_CLOSED;
  ATq->Broadcast(g);
}

void ThreadQueueReceiveFinish(ThreadQueue *ATq, uint32_t AStream) {
  TLock g(ATq->lock);
  ENGINE_ASSERT(AStream < ATq->stream_count);
  ATq->stream_state[AStream] |= RECV_CLOSED;
  ATq->Broadcast(g);
}
