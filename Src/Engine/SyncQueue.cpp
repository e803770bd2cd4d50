// Sync queue: timestamp-ordered release of the frames or packets of several streams.
#include "SyncQueue.h"

#include "FFUtils.h"
#include "FFmpegHeader.h"
#include "ThreadQueue.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// Deleter for the FIFO smart pointer; av_fifo_freep2 frees the FIFO and nulls the local copy, so a
// null FIFO is also accepted.
struct TFifoFree {
  void operator()(AVFifo *AFifo) const { ff::av_fifo_freep2(&AFifo); }
};
using TFifoPtr = std::unique_ptr<AVFifo, TFifoFree>;

} // namespace

// Per-stream state. Ffifo holds pointers to pooled shells in arrival order. Fhead_ts is the
// largest item end seen, in Ftime_base, and only ever grows. Ftime_base stays 1/1 until the first
// item arrives. Fsent_frames counts whole fixed-size frames when Ffixed_frame_samples is non-zero,
// otherwise items. Fframes_max keeps INT64_MAX until a limit is set.
struct SyncQueueStream {
  TFifoPtr Ffifo;
  AVRational Ftime_base{1, 1};
  uint64_t Fqueued_samples = 0;
  int64_t Fhead_ts = AV_NOPTS_VALUE;
  int32_t Flimiting = 0;
  int32_t Ffinished = 0;
  uint64_t Fsent_frames = 0;
  uint64_t Fsent_samples = 0;
  uint64_t Fframes_max = INT64_MAX;
  int32_t Ffixed_frame_samples = 0;
};

// Fhead_index is the limiting stream with the earliest head, or -1 while some limiting stream has
// no timestamp yet. Ffinished_head_index is the finished limiting stream that ends earliest, or
// -1. Falignment_mask stays 0, so every frame counts as aligned, until SyncQueueFrameSamples sets
// it.
struct SyncQueue {
  SyncQueue(TSyncQueueType AKind, int64_t ABufferUs, void *ALogCtx)
      : Fkind(AKind), Flog_ctx(ALogCtx), Fbuffer_us(ABufferUs) {}
  ~SyncQueue();
  SyncQueue(const SyncQueue &) = delete;
  SyncQueue &operator=(const SyncQueue &) = delete;

  TSyncQueueType Fkind;
  void *Flog_ctx;
  int32_t Fall_finished = 0;
  int32_t Fhead_index = -1;
  int32_t Ffinished_head_index = -1;
  int64_t Fbuffer_us;
  TObjPoolPtr Fpool; // shells for queued items; outlives the streams
  std::vector<SyncQueueStream> Fstreams;
  int32_t Fany_limiting = 0;
  uintptr_t Falignment_mask = 0;

  uint32_t StreamCount() const { return uint32_t(Fstreams.size()); }
};

namespace {

// Selects the frame or the packet according to the queue kind; the assertion requires the other
// member to be empty.
void *ItemObject(const SyncQueue &ASq, TSyncQueueItem AItem) {
  ENGINE_ASSERT(ASq.Fkind == SQ_FRAMES ? !AItem.Packet() : !AItem.Frame());
  return ASq.Fkind == SQ_FRAMES ? static_cast<void *>(AItem.Frame()) : AItem.Packet();
}

void MoveItem(const SyncQueue &ASq, void *ADst, void *ASrc) {
  (ASq.Fkind == SQ_FRAMES ? ThreadQueueMoveFrame : ThreadQueueMovePacket)(ADst, ASrc);
}

// Packets always count as 0 samples, so the sample-splitting paths below never run for a packet
// queue.
int ItemSamples(const SyncQueue &ASq, const void *AObj) {
  return ASq.Fkind == SQ_FRAMES ? static_cast<const AVFrame *>(AObj)->nb_samples : 0;
}

// Converts a sample count at ASampleRate into ATimeBase with rounding. For example, 1024 samples
// at 48000 Hz give 1024 in 1/48000 and 21 in 1/1000 (21.33 rounded).
int64_t SamplesToTs(int64_t ASamples, int ASampleRate, AVRational ATimeBase) {
  return ff::av_rescale_q(ASamples, AVRational{1, ASampleRate}, ATimeBase);
}

// End of an item: pts + duration, or pts + ASamples samples when ASamples is non-zero;
// no value without a pts.
int64_t ItemEnd(const SyncQueue &ASq, const void *AObj, int ASamples) {
  if (ASq.Fkind == SQ_FRAMES) {
    const AVFrame *frame = static_cast<const AVFrame *>(AObj);
    if (frame->pts == AV_NOPTS_VALUE)
      return AV_NOPTS_VALUE;
    return frame->pts + (ASamples ? SamplesToTs(ASamples, frame->sample_rate, frame->time_base) : frame->duration);
  }
  const AVPacket *pkt = static_cast<const AVPacket *>(AObj);
  return pkt->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : pkt->pts + pkt->duration;
}

// The per-item debug lines cost formatted timestamps; skip them unless they can be seen.
bool DebugOn() { return ff::av_log_get_level() >= AV_LOG_DEBUG; }

std::string HeadText(const SyncQueueStream &AStream) {
  return TimestampTimeText(AStream.Fhead_ts, AStream.Ftime_base);
}

// -1, 0 or 1 as the head of AA compares with the head of AB; both must have one.
int CompareHeads(const SyncQueueStream &AA, const SyncQueueStream &AB) {
  return ff::av_compare_ts(AA.Fhead_ts, AA.Ftime_base, AB.Fhead_ts, AB.Ftime_base);
}

// Reads the shell pointer AOffset entries from the front without removing it. Callers must already
// know that the entry exists, because the assertion is the only check.
void *PeekShell(const SyncQueueStream &AStream, size_t AOffset = 0) {
  void *shell = nullptr;
  ENGINE_ASSERT(ff::av_fifo_peek(AStream.Ffifo.get(), &shell, 1, AOffset) >= 0);
  return shell;
}

// Removes the front entry and returns its shell to the pool; whatever the shell still holds is
// left to the pool release.
void DropOldest(const SyncQueue &ASq, SyncQueueStream &AStream) {
  void *shell = PeekShell(AStream);
  ff::av_fifo_drain2(AStream.Ffifo.get(), 1);
  ObjPoolRelease(ASq.Fpool.get(), &shell);
}

// Marks stream AStream finished. If the stream is limiting, this also finishes the other streams
// that have reached its end. The whole queue is marked finished once every stream is.
void FinishStream(SyncQueue &ASq, unsigned AStream) {
  SyncQueueStream &st = ASq.Fstreams[AStream];
  if (!st.Ffinished)
    ff::av_log(ASq.Flog_ctx, AV_LOG_DEBUG, "sq: finish %u; head ts %s\n", AStream, HeadText(st).c_str());
  st.Ffinished = 1;

  if (st.Flimiting) {
    // A limiting stream ends everything that is already past its end. One that ends
    // without ever having had a timestamp ends before anything, so it ends every stream:
    // the others could never be released against it.
    const SyncQueueStream *head = nullptr;
    // The earliest end among the finished limiting streams becomes the cut-off. Streams whose
    // heads are still before it stay open, since they may still send items up to that point.
    if (st.Fhead_ts != AV_NOPTS_VALUE) {
      if (ASq.Ffinished_head_index < 0 || CompareHeads(st, ASq.Fstreams[ASq.Ffinished_head_index]) < 0)
        ASq.Ffinished_head_index = int32_t(AStream);
      head = &ASq.Fstreams[ASq.Ffinished_head_index];
    }
    for (uint32_t i = 0; i < ASq.StreamCount(); i++) {
      SyncQueueStream &other = ASq.Fstreams[i];
      if (i == AStream)
        continue;
      if (head && (other.Fhead_ts == AV_NOPTS_VALUE || CompareHeads(other, *head) < 0))
        continue;
      if (!other.Ffinished)
        ff::av_log(ASq.Flog_ctx, AV_LOG_DEBUG, "sq: finish secondary %u; head ts %s\n", i, HeadText(other).c_str());
      other.Ffinished = 1;
    }
  }

  // The queue-wide flag is set and logged only once.
  if (ASq.Fall_finished)
    return;
  for (const SyncQueueStream &s : ASq.Fstreams)
    if (!s.Ffinished)
      return;
  ASq.Fall_finished = 1;
  ff::av_log(ASq.Flog_ctx, AV_LOG_DEBUG, "sq: finish queue\n");
}

// Finds the limiting stream whose head is earliest; items of every stream are released only up to
// that head. No head is chosen while any limiting stream lacks a timestamp, so release waits until
// every limiting stream has sent one.
void QueueHeadUpdate(SyncQueue &ASq) {
  ENGINE_ASSERT(ASq.Fany_limiting);
  if (ASq.Fhead_index < 0) {
    for (const SyncQueueStream &st : ASq.Fstreams)
      if (st.Flimiting && st.Fhead_ts == AV_NOPTS_VALUE)
        return;
    for (uint32_t i = 0; i < ASq.StreamCount(); i++)
      if (ASq.Fstreams[i].Flimiting) {
        ASq.Fhead_index = int32_t(i);
        break;
      }
  }
  for (uint32_t i = 0; i < ASq.StreamCount(); i++) {
    const SyncQueueStream &st = ASq.Fstreams[i];
    // The strict comparison keeps the lower index when heads tie.
    if (st.Flimiting && st.Fhead_ts != AV_NOPTS_VALUE && CompareHeads(st, ASq.Fstreams[ASq.Fhead_index]) < 0)
      ASq.Fhead_index = int32_t(i);
  }
}

// Moves the head of stream AStream forward to ATs. Missing or non-increasing timestamps are
// ignored, so heads never move back.
void StreamUpdateHead(SyncQueue &ASq, unsigned AStream, int64_t ATs) {
  SyncQueueStream &st = ASq.Fstreams[AStream];
  if (ATs == AV_NOPTS_VALUE || (st.Fhead_ts != AV_NOPTS_VALUE && st.Fhead_ts >= ATs))
    return;
  st.Fhead_ts = ATs;

  // Once this stream reaches the end of the earliest finished limiting stream, it is finished too,
  // and later items are refused by SyncQueueSend.
  if (ASq.Ffinished_head_index >= 0 && CompareHeads(ASq.Fstreams[ASq.Ffinished_head_index], st) <= 0)
    FinishStream(ASq, AStream);

  // A head that rises can only lower the minimum when no head is chosen yet or this stream is the
  // current head. Any other stream already had a head at or past the minimum, so it cannot
  // undercut it.
  if (st.Flimiting && (ASq.Fhead_index < 0 || ASq.Fhead_index == int32_t(AStream)))
    QueueHeadUpdate(ASq);
}

// Whether an audio frame's buffers may be handed out in place.
bool FrameAligned(const SyncQueue &ASq, const AVFrame *AFrame) {
  // The data pointer and the linesize must both be multiples of the alignment, and the linesize
  // must exceed the mask. With a mask of 63, a linesize of 4096 passes, while 32 fails.
  const uintptr_t mask = ASq.Falignment_mask;
  return !(uintptr_t(AFrame->data[0]) & mask) && !(uintptr_t(AFrame->linesize[0]) & mask) &&
         uintptr_t(AFrame->linesize[0]) > mask;
}

// Drops the first ASamples samples of a queued audio frame.
void AdvanceFrame(AVFrame *AFrame, int ASamples) {
  // Byte offset per plane. For planar float stereo, 256 samples are 256*4 = 1024 bytes in each of
  // two planes. For interleaved s16 stereo, they are 256*2*2 = 1024 bytes in the one plane.
  const AVSampleFormat fmt = AVSampleFormat(AFrame->format);
  const int channels = AFrame->ch_layout.nb_channels;
  const bool planar = ff::av_sample_fmt_is_planar(fmt);
  const int planes = planar ? channels : 1;
  const int offset = ASamples * ff::av_get_bytes_per_sample(fmt) * (planar ? 1 : channels);

  for (int i = 0; i < planes; i++)
    AFrame->extended_data[i] += offset;
  // When extended_data is a separate array (more planes than data can hold), data mirrors its
  // first entries and must move by the same offset.
  if (AFrame->extended_data != AFrame->data)
    for (int i = 0; i < planes && i < AV_NUM_DATA_POINTERS; i++)
      AFrame->data[i] += offset;
  // The plane now starts later in the same buffer, so it is shorter by the same amount.
  AFrame->linesize[0] -= offset;
  AFrame->nb_samples -= ASamples;
  if (AFrame->pts != AV_NOPTS_VALUE)
    AFrame->pts += SamplesToTs(ASamples, AFrame->sample_rate, AFrame->time_base);
  // The duration is recomputed from the samples that remain rather than reduced, so it stays
  // consistent with nb_samples.
  AFrame->duration = SamplesToTs(AFrame->nb_samples, AFrame->sample_rate, AFrame->time_base);
}

// Builds a frame of exactly ASamples samples from the front of stream AStream's FIFO.
int ReceiveSamples(SyncQueue &ASq, SyncQueueStream &AStream, AVFrame *ADst, int ASamples) {
  // The caller guarantees that at least ASamples samples are queued across the FIFO; the loops
  // below rely on this.
  AVFrame *src = static_cast<AVFrame *>(PeekShell(AStream));

  // Fast path: the output references the queued frame, truncated to ASamples, and the queued frame
  // is advanced past them. No samples are copied.
  if (src->nb_samples > ASamples && FrameAligned(ASq, src)) {
    int ret = ff::av_frame_ref(ADst, src);
    if (ret < 0)
      return ret;
    ADst->nb_samples = ASamples;
    AdvanceFrame(src, ASamples);
  } else {
    // Every frame taken from must have the layout of the first, or the copy would run
    // past its planes.
    int needed = ASamples;
    // Walks the frames that will contribute before any buffer is allocated, so a format or channel
    // mismatch fails with nothing consumed.
    for (size_t i = 0; needed > 0; i++) {
      const AVFrame *next = static_cast<const AVFrame *>(PeekShell(AStream, i));
      if (next->format != src->format || next->ch_layout.nb_channels != src->ch_layout.nb_channels)
        return AVERROR(EINVAL);
      needed -= next->nb_samples;
    }

    // The output takes the format, layout and properties of the first contributing frame; its
    // buffer is sized for exactly ASamples.
    ADst->format = src->format;
    ADst->nb_samples = ASamples;
    int ret = ff::av_channel_layout_copy(&ADst->ch_layout, &src->ch_layout);
    if (ret >= 0)
      ret = ff::av_frame_copy_props(ADst, src);
    if (ret >= 0)
      ret = ff::av_frame_get_buffer(ADst, 0);
    if (ret < 0) {
      ff::av_frame_unref(ADst);
      return ret;
    }

    // For example, with 1024 needed and queued frames of 600 and 600: all of the first frame is
    // copied and the frame is dropped, then 424 samples of the second are copied and it keeps 176.
    for (int copied = 0; copied < ASamples;) {
      AVFrame *frame = static_cast<AVFrame *>(PeekShell(AStream));
      const int count = std::min(frame->nb_samples, ASamples - copied);
      ff::av_samples_copy(ADst->extended_data, frame->extended_data, copied, 0, count,
                          frame->ch_layout.nb_channels, AVSampleFormat(frame->format));
      if (count < frame->nb_samples)
        AdvanceFrame(frame, count);
      else
        DropOldest(ASq, AStream);
      copied += count;
    }
  }
  ADst->duration = SamplesToTs(ASamples, ADst->sample_rate, ADst->time_base);
  AStream.Fqueued_samples -= uint64_t(ASamples);
  return 0;
}

// Releases the oldest item of stream AStream into ADst when it is ready. An item is ready once
// enough samples are queued for a fixed-size frame, or at once when no size is set (the size is
// 0). A finished stream hands out its remainder, which may be shorter.
int ReceiveForStream(SyncQueue &ASq, unsigned AStream, void *ADst) {
  SyncQueueStream &st = ASq.Fstreams[AStream];

  if (ff::av_fifo_can_read(st.Ffifo.get()) &&
      (st.Fqueued_samples >= uint64_t(st.Ffixed_frame_samples) || st.Ffinished)) {
    int samples = st.Ffixed_frame_samples;
    if (st.Ffinished)
      samples = int(std::min<uint64_t>(uint64_t(samples), st.Fqueued_samples));

    void *oldest = PeekShell(st);
    // ts is the end of what would be sent, which is the split portion when sizes are fixed.
    const int64_t ts = ItemEnd(ASq, oldest, samples);
    const SyncQueueStream *head = ASq.Fhead_index >= 0 ? &ASq.Fstreams[ASq.Fhead_index] : nullptr;

    // An item goes out when it has no timestamp, when the queue has no limiting stream, or when
    // its end is not after the queue head. Otherwise it waits.
    if (ts == AV_NOPTS_VALUE || !ASq.Fany_limiting ||
        (head && ff::av_compare_ts(ts, st.Ftime_base, head->Fhead_ts, head->Ftime_base) <= 0)) {
      // Samples are copied or split when the fixed size differs from the item's count or the frame
      // is misaligned. Otherwise the whole item moves out.
      if (samples && (ItemSamples(ASq, oldest) != samples || !FrameAligned(ASq, static_cast<AVFrame *>(oldest)))) {
        int ret = ReceiveSamples(ASq, st, static_cast<AVFrame *>(ADst), samples);
        if (ret < 0)
          return ret;
      } else {
        MoveItem(ASq, ADst, oldest);
        st.Fqueued_samples -= uint64_t(ItemSamples(ASq, ADst));
        DropOldest(ASq, st);
      }
      if (DebugOn())
        ff::av_log(ASq.Flog_ctx, AV_LOG_DEBUG, "sq: receive %u ts %s queue head %d ts %s\n", AStream,
                   TimestampTimeText(ts, st.Ftime_base).c_str(), ASq.Fhead_index, head ? HeadText(*head).c_str() : "N/A");
      return 0;
    }
  }

  // EOF means the whole queue, or this stream, is finished with nothing left to send; anything
  // else is EAGAIN, so the caller retries after sending more.
  return ASq.Fall_finished || (st.Ffinished && !ff::av_fifo_can_read(st.Ffifo.get())) ? AVERROR_EOF
                                                                                        : AVERROR(EAGAIN);
}

// When a stream has run more than buffer_us ahead of its oldest queued item, pushes the
// heads of the streams lagging behind that item forward, so the item can go out. With
// AStream -1 the stream whose head is furthest ahead is checked. Returns whether a head
// moved.
bool OverflowHeartbeat(SyncQueue &ASq, int AStream) {
  // With no stream given, the stream whose head is furthest ahead is chosen; a queue with no heads
  // at all returns false.
  if (AStream < 0) {
    for (uint32_t i = 0; i < ASq.StreamCount(); i++) {
      const SyncQueueStream &st = ASq.Fstreams[i];
      if (st.Fhead_ts != AV_NOPTS_VALUE && (AStream < 0 || CompareHeads(st, ASq.Fstreams[AStream]) > 0))
        AStream = int(i);
    }
    if (AStream < 0)
      return false;
  }
  const SyncQueueStream &st = ASq.Fstreams[AStream];

  int64_t tail_ts = AV_NOPTS_VALUE;
  const size_t queued = ff::av_fifo_can_read(st.Ffifo.get());
  // tail_ts is the end of the oldest queued item that has a timestamp.
  for (size_t i = 0; i < queued && tail_ts == AV_NOPTS_VALUE; i++)
    tail_ts = ItemEnd(ASq, PeekShell(st, i), 0);

  // This goes on only when the head leads that tail by at least buffer_us. For example, buffer_us
  // of 10 s in 1/1000 is 10000 ticks; a head of 25000 and a tail of 12000 differ by 13000, so the
  // lagging streams are pushed.
  if (tail_ts == AV_NOPTS_VALUE || st.Fhead_ts == AV_NOPTS_VALUE || tail_ts >= st.Fhead_ts ||
      st.Fhead_ts - tail_ts < ff::av_rescale_q(ASq.Fbuffer_us, AV_TIME_BASE_Q, st.Ftime_base))
    return false;

  bool changed = false;
  for (uint32_t i = 0; i < ASq.StreamCount(); i++) {
    SyncQueueStream &other = ASq.Fstreams[i];
    // Skips the checked stream itself, finished streams, and streams whose heads are already past
    // the tail.
    if (int(i) == AStream || other.Ffinished ||
        (other.Fhead_ts != AV_NOPTS_VALUE &&
         ff::av_compare_ts(other.Fhead_ts, other.Ftime_base, tail_ts + 1, st.Ftime_base) >= 0))
      continue;

    // A stream that has never been sent anything has no time base of its own yet; its
    // 1/1 placeholder would round the new head to whole seconds.
    if (other.Fhead_ts == AV_NOPTS_VALUE && !other.Fsent_frames && !other.Fsent_samples)
      other.Ftime_base = st.Ftime_base;
    // A head one tick past the tail lets the tail item pass the "not after the queue head"
    // comparison in ReceiveForStream.
    int64_t ts = ff::av_rescale_q(tail_ts + 1, st.Ftime_base, other.Ftime_base);
    if (other.Fhead_ts != AV_NOPTS_VALUE)
      ts = std::max(ts, other.Fhead_ts + 1);
    if (DebugOn())
      ff::av_log(ASq.Flog_ctx, AV_LOG_DEBUG, "sq: %u overflow heardbeat %s -> %s\n", i, HeadText(other).c_str(),
                 TimestampTimeText(ts, other.Ftime_base).c_str());
    StreamUpdateHead(ASq, i, ts);
    changed = true;
  }
  return changed;
}

// Tries the streams in index order and returns the index of the first that yields an item. Any
// error other than EAGAIN or EOF stops the search. EOF is returned only when every stream reports
// it.
int ReceiveAny(SyncQueue &ASq, void *ADst) {
  uint32_t eof_count = 0;
  for (uint32_t i = 0; i < ASq.StreamCount(); i++) {
    int ret = ReceiveForStream(ASq, i, ADst);
    if (ret == AVERROR_EOF)
      eof_count++;
    else if (ret != AVERROR(EAGAIN))
      return ret < 0 ? ret : int(i);
  }
  return eof_count == ASq.StreamCount() ? AVERROR_EOF : AVERROR(EAGAIN);
}

} // namespace

// Returns queued shells to the pool before the pool is destroyed.
SyncQueue::~SyncQueue() {
  for (SyncQueueStream &st : Fstreams) {
    void *shell = nullptr;
    while (ff::av_fifo_read(st.Ffifo.get(), &shell, 1) >= 0)
      ObjPoolRelease(Fpool.get(), &shell);
  }
}

// Returns nullptr if either the queue or its pool cannot be allocated; in the second case the
// unique_ptr frees the half-built queue.
SyncQueue *SyncQueueAlloc(TSyncQueueType AKind, int64_t ABufferUs, void *ALogCtx) {
  std::unique_ptr<SyncQueue> sq;
  try {
    sq = std::make_unique<SyncQueue>(AKind, ABufferUs, ALogCtx);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  sq->Fpool.reset(AKind == SQ_FRAMES ? ObjPoolAllocFrames() : ObjPoolAllocPackets());
  return sq->Fpool ? sq.release() : nullptr;
}

// Accepts a null argument, clears the caller's pointer, and deletes the queue when sq leaves
// scope; a null *ASq deletes nothing.
void SyncQueueFree(SyncQueue **ASq) {
  if (!ASq)
    return;
  std::unique_ptr<SyncQueue> sq(*ASq);
  *ASq = nullptr;
}

// The FIFO starts with one entry and grows as needed. If emplace_back fails, fifo still owns the
// FIFO and frees it. On success, the return value is the new stream's index.
int32_t SyncQueueAddStream(SyncQueue *ASq, bool ALimiting) {
  TFifoPtr fifo(ff::av_fifo_alloc2(1, sizeof(void *), AV_FIFO_FLAG_AUTO_GROW));
  if (!fifo)
    return AVERROR(ENOMEM);
  try {
    ASq->Fstreams.emplace_back();
  } catch (const std::bad_alloc &) {
    return AVERROR(ENOMEM);
  }
  SyncQueueStream &st = ASq->Fstreams.back();
  st.Ffifo = std::move(fifo);
  st.Flimiting = ALimiting;
  // A single limiting stream turns on head-based holding for the whole queue.
  ASq->Fany_limiting |= int32_t(ALimiting);
  return int32_t(ASq->StreamCount() - 1);
}

// A limit at or below what was already sent finishes the stream at once.
void SyncQueueLimitFrames(SyncQueue *ASq, unsigned AStream, uint64_t AFramesMax) {
  ENGINE_ASSERT(AStream < ASq->StreamCount());
  SyncQueueStream &st = ASq->Fstreams[AStream];
  st.Fframes_max = AFramesMax;
  if (st.Fsent_frames >= st.Fframes_max)
    FinishStream(*ASq, AStream);
}

// ASamples 0 turns off fixed-size frames. The mask is derived from av_cpu_max_align; 64 gives 63.
void SyncQueueFrameSamples(SyncQueue *ASq, unsigned AStream, int ASamples) {
  ENGINE_ASSERT(ASq->Fkind == SQ_FRAMES);
  ENGINE_ASSERT(AStream < ASq->StreamCount());
  ENGINE_ASSERT(ASamples >= 0);
  ASq->Fstreams[AStream].Ffixed_frame_samples = ASamples;
  ASq->Falignment_mask = uintptr_t(ff::av_cpu_max_align()) - 1;
}

// An empty item marks the end of stream AStream. Any other item is moved into a pooled shell and
// queued, the head and counters are updated, and the stream is finished once Fframes_max is
// reached. After a successful send, the caller's object is left empty.
int32_t SyncQueueSend(SyncQueue *ASq, unsigned AStream, TSyncQueueItem AItem) {
  ENGINE_ASSERT(AStream < ASq->StreamCount());
  SyncQueueStream &st = ASq->Fstreams[AStream];

  if (AItem.IsNone()) {
    ff::av_log(ASq->Flog_ctx, AV_LOG_DEBUG, "sq: %u EOF\n", AStream);
    FinishStream(*ASq, AStream);
    return 0;
  }
  void *obj = ItemObject(*ASq, AItem);
  // Items sent after the stream finished are refused with EOF, and the caller keeps them.
  if (st.Ffinished)
    return AVERROR_EOF;

  const AVRational tb = ASq->Fkind == SQ_FRAMES ? AItem.Frame()->time_base : AItem.Packet()->time_base;
  ENGINE_ASSERT(tb.num > 0 && tb.den > 0);
  const int samples = ItemSamples(*ASq, obj);
  ENGINE_ASSERT(!samples || AItem.Frame()->sample_rate > 0);
  // The time base may change only while nothing is queued; an existing head is rescaled so that
  // comparisons stay valid.
  if (av_cmp_q(tb, st.Ftime_base)) {
    ENGINE_ASSERT(!ff::av_fifo_can_read(st.Ffifo.get()));
    if (st.Fhead_ts != AV_NOPTS_VALUE)
      st.Fhead_ts = ff::av_rescale_q(st.Fhead_ts, st.Ftime_base, tb);
    st.Ftime_base = tb;
  }

  void *shell = nullptr;
  int ret = ObjPoolGet(ASq->Fpool.get(), &shell);
  if (ret < 0)
    return ret;
  MoveItem(*ASq, shell, obj);

  if (samples) {
    AVFrame *frame = static_cast<AVFrame *>(shell);
    // The duration of an audio frame is recomputed from its sample count in its time base, so
    // ItemEnd matches the samples.
    frame->duration = SamplesToTs(samples, frame->sample_rate, tb);
  }

  const int64_t ts = ItemEnd(*ASq, shell, 0);
  if (DebugOn())
    ff::av_log(ASq->Flog_ctx, AV_LOG_DEBUG, "sq: send %u ts %s\n", AStream, TimestampTimeText(ts, tb).c_str());

  ret = ff::av_fifo_write(st.Ffifo.get(), &shell, 1);
  // If the FIFO cannot grow, the item is moved back to the caller and the shell is returned,
  // leaving the queue unchanged.
  if (ret < 0) {
    MoveItem(*ASq, obj, shell);
    ObjPoolRelease(ASq->Fpool.get(), &shell);
    return ret;
  }

  StreamUpdateHead(*ASq, AStream, ts);

  st.Fqueued_samples += uint64_t(samples);
  st.Fsent_samples += uint64_t(samples);
  // With fixed sizes, frames are counted in whole output frames. For example, 2500 samples sent
  // with a size of 1024 count as 2 frames.
  if (st.Ffixed_frame_samples)
    st.Fsent_frames = st.Fsent_samples / uint64_t(st.Ffixed_frame_samples);
  else
    st.Fsent_frames++;

  if (st.Fsent_frames >= st.Fframes_max) {
    ff::av_log(ASq->Flog_ctx, AV_LOG_DEBUG, "sq: %u frames_max %s reached\n", AStream,
               std::to_string(st.Fframes_max).c_str());
    FinishStream(*ASq, AStream);
  }
  return 0;
}

// AStream -1 receives from any stream. On EAGAIN, one overflow heartbeat may push lagging heads,
// and the receive is then tried once more. On success, the result is the index of the stream that
// produced the item.
int32_t SyncQueueReceive(SyncQueue *ASq, int AStream, TSyncQueueItem AItem) {
  ENGINE_ASSERT(AStream >= -1 && AStream < int(ASq->StreamCount()));
  void *dst = ItemObject(*ASq, AItem);
  ENGINE_ASSERT(dst);

  int ret = AStream >= 0 ? ReceiveForStream(*ASq, unsigned(AStream), dst) : ReceiveAny(*ASq, dst);
  if (ret == AVERROR(EAGAIN) && OverflowHeartbeat(*ASq, AStream))
    ret = AStream >= 0 ? ReceiveForStream(*ASq, unsigned(AStream), dst) : ReceiveAny(*ASq, dst);
  if (AStream >= 0 && ret >= 0)
    return AStream;
  return ret;
}
