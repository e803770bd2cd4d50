// Bounded multi-stream queues between engine threads, and the small free lists of packet
// and frame shells that carry items inside them. Any number of threads may send to and
// receive from one ThreadQueue; its own lock serialises them and is the innermost of the
// engine's locks (no other lock is taken while it is held). An ObjPool has no lock: it
// is used by one thread at a time (a queue uses its pool only under the queue's lock).
// The queue owns its pool and the shells in its FIFO; an item's content belongs to the
// queue from a successful send until it is received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// ---- Object pool ----

using ObjPoolCreateFn = void *(*)();
using ObjPoolResetFn = void (*)(void *AObj);
using ObjPoolFreeFn = void (*)(void **AObj);

constexpr int OBJPOOL_SIZE = 32; // objects kept at most; further releases free

struct ObjPool;

// None when out of memory.
ObjPool *ObjPoolAlloc(ObjPoolCreateFn ACreate, ObjPoolResetFn AReset, ObjPoolFreeFn AFree);
ObjPool *ObjPoolAllocPackets(); // AVPacket shells
ObjPool *ObjPoolAllocFrames();  // AVFrame shells
// Frees every pooled object and the pool; clears *APool. Nothing for none.
void ObjPoolFree(ObjPool **APool);
// The most recently released object, or a new one; AVERROR(ENOMEM) when none can be made.
int ObjPoolGet(ObjPool *APool, void **AObj);
// Resets *AObj and keeps it (up to OBJPOOL_SIZE) or frees it; clears *AObj. Nothing for none.
void ObjPoolRelease(ObjPool *APool, void **AObj);

template <class T>
int ObjPoolGet(ObjPool *APool, T **AObj) {
  void *obj = nullptr;
  int ret = ObjPoolGet(APool, &obj);
  *AObj = static_cast<T *>(obj);
  return ret;
}

template <class T>
void ObjPoolRelease(ObjPool *APool, T **AObj) {
  void *obj = *AObj;
  ObjPoolRelease(APool, &obj);
  *AObj = nullptr;
}

struct TObjPoolFree {
  void operator()(ObjPool *APool) const { ObjPoolFree(&APool); }
};
using TObjPoolPtr = std::unique_ptr<ObjPool, TObjPoolFree>;

// ---- Thread queue ----

// Moves the content of ASrc into ADst (which must be empty), leaving ASrc empty.
using ThreadQueueMoveFn = void (*)(void *ADst, void *ASrc);
void ThreadQueueMovePacket(void *ADst, void *ASrc); // av_packet_move_ref
void ThreadQueueMoveFrame(void *ADst, void *ASrc);  // av_frame_move_ref

struct ThreadQueue;

// A queue of AStreamCount logical streams holding at most ACapacity (>= 1) items in all.
// Takes ownership of APool, also when it fails; none when out of memory (APool none too).
ThreadQueue *ThreadQueueAlloc(uint32_t AStreamCount, size_t ACapacity, ObjPool *APool, ThreadQueueMoveFn AMove);
// Releases the queued items and shells, the pool and the queue; clears *AQueue.
void ThreadQueueFree(ThreadQueue **AQueue);

// Moves AItem's content into the queue on stream AStream, blocking while the queue is
// full. 0; AVERROR_EOF when the stream's receiving side is closed (AItem keeps its
// content, the sending side becomes closed too); AVERROR(EINVAL) when the sending side
// was already closed; AVERROR(ENOMEM) when no shell can be made (AItem keeps it).
int ThreadQueueSend(ThreadQueue *ATq, uint32_t AStream, void *AItem);
// The same without waiting: AVERROR(EAGAIN) when the queue is full (AItem keeps its
// content).
int ThreadQueueTrySend(ThreadQueue *ATq, uint32_t AStream, void *AItem);
// Blocks until an item or an end is available. 0 with the item moved into AItem (which
// must be empty) and *AStream its stream; AVERROR_EOF with *AStream = the stream that
// ended (reported once per stream) or -1 once every stream has ended.
int ThreadQueueReceive(ThreadQueue *ATq, int *AStream, void *AItem);
// Closes the sending side of one stream: the receiver gets what is queued, then the end.
void ThreadQueueSendFinish(ThreadQueue *ATq, uint32_t AStream);
// Closes the receiving side of one stream: queued items of it are dropped and its
// senders get AVERROR_EOF.
void ThreadQueueReceiveFinish(ThreadQueue *ATq, uint32_t AStream);

struct TThreadQueueFree {
  void operator()(ThreadQueue *AQueue) const { ThreadQueueFree(&AQueue); }
};
using TThreadQueuePtr = std::unique_ptr<ThreadQueue, TThreadQueueFree>;
