// Sync queue: holds the frames (in front of encoders) or packets (in front of a muxer) of
// several streams of one output file and hands them out in an order that keeps the
// streams together (-shortest, per-stream frame limits), optionally re-cutting audio into
// frames of a fixed sample count. The queue has no lock: its owner (a scheduler encoder
// sync queue or a muxer thread) serialises every call. The queue owns the items between a
// successful send and the receive that hands them out; the owner frees the queue with
// SyncQueueFree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" {
struct AVFrame;
struct AVPacket;
}

enum TSyncQueueType { SQ_PACKETS = 0, SQ_FRAMES = 1 };

struct SyncQueue;

// An item handed to or taken from a queue: a frame for SQ_FRAMES, a packet for
// SQ_PACKETS. An item without an object ("none") sent to a stream ends that stream.
class TSyncQueueItem {
public:
  TSyncQueueItem() = default;
  TSyncQueueItem(std::nullptr_t) {}
  TSyncQueueItem(AVFrame *AFrame) : FFrame(AFrame) {}
  TSyncQueueItem(AVPacket *APacket) : FPacket(APacket) {}

  AVFrame *Frame() const { return FFrame; }
  AVPacket *Packet() const { return FPacket; }
  bool IsNone() const { return !FFrame && !FPacket; }

private:
  AVFrame *FFrame = nullptr;
  AVPacket *FPacket = nullptr;
};

// A new queue of AKind; ABufferUs (µs) is how far a stream may run ahead of its oldest
// queued item before the lagging streams are pushed forward. ALogCtx is the owner of the
// queue's debug lines. Null when out of memory.
SyncQueue *SyncQueueAlloc(TSyncQueueType AKind, int64_t ABufferUs, void *ALogCtx);

// Releases every queued item, the queue and its pool; nothing for none; clears *ASq.
void SyncQueueFree(SyncQueue **ASq);

// Adds a stream; returns its index, or AVERROR(ENOMEM).
int32_t SyncQueueAddStream(SyncQueue *ASq, bool ALimiting);

// Limits stream AStream to AFramesMax frames; a stream that has already sent that many
// is finished at once.
void SyncQueueLimitFrames(SyncQueue *ASq, unsigned AStream, uint64_t AFramesMax);

// SQ_FRAMES only: audio of stream AStream is handed out in frames of exactly ASamples
// samples (the last one of the stream may be shorter).
void SyncQueueFrameSamples(SyncQueue *ASq, unsigned AStream, int ASamples);

// Sends AItem to stream AStream; on success the queue takes over the item's content and
// leaves the caller's frame or packet empty. None ends the stream. Returns 0, AVERROR_EOF
// when the stream is already finished (the item stays with the caller), or an allocation
// error (the item stays with the caller).
int32_t SyncQueueSend(SyncQueue *ASq, unsigned AStream, TSyncQueueItem AItem);

// Moves the next ready item of stream AStream (or, with -1, of the first stream in index
// order that has one) into AItem, an empty frame or packet of the caller. Returns the
// stream index, AVERROR(EAGAIN) when nothing is ready yet, or AVERROR_EOF when the stream
// (with -1: every stream) is done.
int32_t SyncQueueReceive(SyncQueue *ASq, int AStream, TSyncQueueItem AItem);

struct TSyncQueueFree {
  void operator()(SyncQueue *ASq) const { SyncQueueFree(&ASq); }
};
using TSyncQueuePtr = std::unique_ptr<SyncQueue, TSyncQueueFree>;
