// Scheduler throughput: a synthetic demuxer -> decoder -> filter -> encoder -> muxer
// pipeline with trivial bodies, against the same bodies chained by direct calls on one
// thread. Prints items per second, the overhead per item per hop, and the heap
// allocations per item in steady state (every malloc family call of the process,
// the libraries' included, is counted by the replacements below).
#include "BenchSupport.h"
#include "FFmpegHeader.h"
#include "FFmpegSched.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

// ---- Allocation counter ----
// Not in sanitizer builds: their runtimes own the allocator.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BENCH_COUNT_ALLOCS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports sanitizers through __has_feature rather than the __SANITIZE_* macros that GCC
// defines, so both ways are checked before the counter is turned off.
#define BENCH_COUNT_ALLOCS 0
#endif
#endif
#ifndef BENCH_COUNT_ALLOCS
// Reached only when no sanitizer was detected: the allocation functions below are replaced, and
// main prints the per-item allocation figures.
#define BENCH_COUNT_ALLOCS 1
#endif

namespace {
// Incremented by every replaced allocation entry point from any thread, and read by TPipeline::Mux
// at the window's edges; it stays 0 when the replacements are compiled out.
std::atomic<uint64_t> GAllocs{0};
} // namespace

#if BENCH_COUNT_ALLOCS
extern "C" {
// glibc's internal entry points, so the replacements can forward to the real allocator without
// calling themselves again.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {
// Relaxed order is enough: only the total matters, and no other memory is published through it.
void CountAlloc() { GAllocs.fetch_add(1, std::memory_order_relaxed); }
} // namespace

extern "C" {
// Each replacement counts one call and forwards. realloc counts as an allocation even when it
// shrinks the block.
void *malloc(size_t ASize) {
  CountAlloc();
  return __libc_malloc(ASize);
}
void *calloc(size_t ACount, size_t ASize) {
  CountAlloc();
  return __libc_calloc(ACount, ASize);
}
void *realloc(void *APtr, size_t ASize) {
  CountAlloc();
  return __libc_realloc(APtr, ASize);
}
// Reports failure by its return value, as posix_memalign does, and leaves *APtr untouched in that
// case.
int posix_memalign(void **APtr, size_t AAlign, size_t ASize) {
  CountAlloc();
  void *p = __libc_memalign(AAlign, ASize);
  if (!p)
    return ENOMEM;
  *APtr = p;
  return 0;
}
void *aligned_alloc(size_t AAlign, size_t ASize) {
  CountAlloc();
  return __libc_memalign(AAlign, ASize);
}
void *memalign(size_t AAlign, size_t ASize) {
  CountAlloc();
  return __libc_memalign(AAlign, ASize);
}
// Releases are not counted, so the figure counts allocations only.
void free(void *APtr) { __libc_free(APtr); }
}
#endif

namespace {

// Hops is the number of links between the five stages; the per-hop overhead is divided by it.
constexpr int Items = 200000;
constexpr int Hops = 4;
// steady state: allocations are counted while the muxer takes these items
constexpr int WindowBegin = Items / 10, WindowEnd = Items - Items / 10;

// ---- The stage bodies: the same steps for both runs ----

struct TBufferFree {
  // av_buffer_unref takes a pointer to the pointer, so the deleter passes its own copy's address.
  void operator()(AVBufferRef *ABuf) const { ff::av_buffer_unref(&ABuf); }
};

// Shared by both runs. In the scheduled run, only the muxer thread writes checksum and
// windowAllocs, and only the demuxer thread takes references to data.
struct TPipeline {
  // Zeroed once. Every packet takes a new reference to this buffer, so no payload is copied, and
  // the buffer lives until the last reference goes.
  std::unique_ptr<AVBufferRef, TBufferFree> data{ff::av_buffer_allocz(64)};
  // Sum of the pts of all items: 0 + 1 + ... + 199999 = 19,999,900,000, which needs 64 bits.
  int64_t checksum = 0;
  // Holds the counter's snapshot at WindowBegin, then the difference at WindowEnd (20000 and
  // 180000, a window of 160000 items).
  uint64_t windowAllocs = 0;

  // demuxer: a 64-byte packet, a new reference to one buffer (one small allocation)
  int Demux(int AIndex, AVPacket *APacket) {
    APacket->buf = ff::av_buffer_ref(data.get());
    if (!APacket->buf)
      return AVERROR(ENOMEM);
    APacket->data = APacket->buf->data;
    APacket->size = 64;
    APacket->pts = APacket->dts = AIndex;
    APacket->duration = 1;
    APacket->time_base = {1, 1000};
    APacket->stream_index = 0;
    return 0;
  }
  // decoder: the frame takes over the packet's buffer
  static void Decode(AVPacket *APacket, AVFrame *AFrame) {
    // The reference moves rather than being copied. Nulling the packet's buf keeps av_packet_unref
    // from dropping the reference the frame now holds.
    AFrame->buf[0] = APacket->buf;
    APacket->buf = nullptr;
    AFrame->data[0] = AFrame->buf[0]->data;
    AFrame->pts = APacket->pts;
    AFrame->duration = APacket->duration;
    AFrame->time_base = APacket->time_base;
    ff::av_packet_unref(APacket);
  }
  static void Filter(AVFrame *AFrame) { AFrame->pkt_dts = AFrame->pts; }
  // encoder: the packet takes over the frame's buffer
  static void Encode(AVFrame *AFrame, AVPacket *APacket) {
    // The same move, from the frame back to the packet, so one reference travels the whole
    // pipeline and no buffer is allocated.
    APacket->buf = AFrame->buf[0];
    AFrame->buf[0] = nullptr;
    APacket->data = APacket->buf->data;
    APacket->size = 64;
    APacket->pts = APacket->dts = AFrame->pts;
    APacket->duration = AFrame->duration;
    APacket->time_base = AFrame->time_base;
    ff::av_frame_unref(AFrame);
  }
  // muxer: counts, and notes the allocations at the window's edges
  void Mux(int AIndex, AVPacket *APacket) {
    // AIndex counts muxed items from 0. The snapshot must come before the difference, which holds
    // because WindowBegin < WindowEnd.
    if (AIndex == WindowBegin)
      windowAllocs = GAllocs.load();
    else if (AIndex == WindowEnd)
      windowAllocs = GAllocs.load() - windowAllocs;
    // The two runs must give equal sums, which shows that every item reached the muxer in both.
    checksum += APacket->pts;
    ff::av_packet_unref(APacket);
  }
};

// Wall time of one call of AWork.
template <class F>
double Seconds(F AWork) {
  auto start = std::chrono::steady_clock::now();
  AWork();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- The scheduler's nodes ----

struct TNodeCtx {
  const AVClass *cls = nullptr; // no log class: the thread lines go nowhere
  Scheduler *sch = nullptr;
  TPipeline *p = nullptr;
};
// The node bodies ignore their void* argument and read this global instead, so RunScheduled must
// set sch and p before SchStart.
TNodeCtx GCtx;

// Reuses one packet for all items and returns at the first error from Demux or from the send;
// returning 0 after the last item ends the demuxer.
int DemuxBody(void *) {
  TAVPacketPtr pkt(ff::av_packet_alloc());
  for (int i = 0; i < Items; i++) {
    int ret = GCtx.p->Demux(i, pkt.get());
    if (ret >= 0)
      ret = SchDemuxSend(GCtx.sch, 0, pkt.get(), 0);
    if (ret < 0)
      return ret;
  }
  return 0;
}

// AVERROR_EOF from receive is the normal end and gives 0; any other error is passed on.
int DecBody(void *) {
  TAVPacketPtr pkt(ff::av_packet_alloc());
  TAVFramePtr frame(ff::av_frame_alloc());
  for (;;) {
    int ret = SchDecReceive(GCtx.sch, 0, pkt.get());
    if (ret < 0)
      return ret == AVERROR_EOF ? 0 : ret;
    TPipeline::Decode(pkt.get(), frame.get());
    if ((ret = SchDecSend(GCtx.sch, 0, 0, frame.get())) < 0)
      return ret;
  }
}

// Unlike the other bodies, the filter sends a null frame on AVERROR_EOF, so the end is passed
// downstream explicitly. in receives the input index, which is always 0 with one input.
int FilterBody(void *) {
  TAVFramePtr frame(ff::av_frame_alloc());
  for (;;) {
    unsigned in = 0;
    int ret = SchFilterReceive(GCtx.sch, 0, &in, frame.get());
    if (ret == AVERROR_EOF)
      return SchFilterSend(GCtx.sch, 0, 0, nullptr);
    if (ret < 0)
      return ret;
    TPipeline::Filter(frame.get());
    if ((ret = SchFilterSend(GCtx.sch, 0, 0, frame.get())) < 0)
      return ret;
  }
}

int EncBody(void *) {
  TAVFramePtr frame(ff::av_frame_alloc());
  TAVPacketPtr pkt(ff::av_packet_alloc());
  for (;;) {
    int ret = SchEncReceive(GCtx.sch, 0, frame.get());
    if (ret < 0)
      return ret == AVERROR_EOF ? 0 : ret;
    TPipeline::Encode(frame.get(), pkt.get());
    if ((ret = SchEncSend(GCtx.sch, 0, pkt.get())) < 0)
      return ret;
  }
}

// i counts the packets received; it feeds Mux's window check.
int MuxBody(void *) {
  TAVPacketPtr pkt(ff::av_packet_alloc());
  for (int i = 0;; i++) {
    int ret = SchMuxReceive(GCtx.sch, 0, pkt.get());
    if (ret == AVERROR_EOF)
      return 0;
    if (ret < 0)
      return ret;
    GCtx.p->Mux(i, pkt.get());
  }
}

struct TResult {
  double seconds;
  int64_t checksum;
  uint64_t windowAllocs;
};

// The same bodies chained on one thread with one packet for each side of the frame; a Demux
// failure aborts the process.
TResult RunDirect() {
  TPipeline p;
  TAVPacketPtr pkt(ff::av_packet_alloc()), out(ff::av_packet_alloc());
  TAVFramePtr frame(ff::av_frame_alloc());
  double s = Seconds([&] {
    for (int i = 0; i < Items; i++) {
      if (p.Demux(i, pkt.get()) < 0)
        abort();
      TPipeline::Decode(pkt.get(), frame.get());
      TPipeline::Filter(frame.get());
      TPipeline::Encode(frame.get(), out.get());
      p.Mux(i, out.get());
    }
  });
  return {s, p.checksum, p.windowAllocs};
}

// Builds a one-stream graph: a demuxer, a decoder, a filter graph with one input and one output,
// an encoder and a muxer, connected in pipeline order. The muxer stream is marked ready before
// start.
TResult RunScheduled() {
  TPipeline p;
  Scheduler *sch = SchAlloc(nullptr);
  GCtx.sch = sch;
  GCtx.p = &p;
  SchAddDemux(sch, DemuxBody, &GCtx);
  SchAddDemuxStream(sch, 0);
  SchAddDec(sch, DecBody, &GCtx, false);
  SchAddFilterGraph(sch, 1, 1, FilterBody, &GCtx);
  SchAddEnc(sch, EncBody, &GCtx, nullptr);
  SchAddMux(sch, MuxBody, nullptr, &GCtx, false, 0);
  SchAddMuxStream(sch, 0);
  SchConnect(sch, {SCH_NODE_DEMUX, 0, 0}, {SCH_NODE_DEC, 0, 0});
  SchConnect(sch, {SCH_NODE_DEC, 0, 0}, {SCH_NODE_FILTER_IN, 0, 0});
  SchConnect(sch, {SCH_NODE_FILTER_OUT, 0, 0}, {SCH_NODE_ENC, 0, 0});
  SchConnect(sch, {SCH_NODE_ENC, 0, 0}, {SCH_NODE_MUX, 0, 0});
  SchMuxStreamReady(sch, 0, 0);
  int ret = 0;
  double s = Seconds([&] {
    if ((ret = SchStart(sch)) < 0)
      return;
    int64_t ts;
    // Polls until SchWait reports that the run is over; ts is not used.
    while (!SchWait(sch, 100000, &ts)) {
    }
    ret = SchStop(sch, nullptr);
  });
  // Freed on every path; a failed start or stop ends the program.
  SchFree(&sch);
  if (ret < 0) {
    fprintf(stderr, "scheduler run failed: %d\n", ret);
    exit(1);
  }
  return {s, p.checksum, p.windowAllocs};
}

// Discards every library log line, so logging costs nothing in either run.
void NoLog(void *, int, const char *, va_list) {}

} // namespace

int main() {
  if (!LoadBenchLibraries())
    return 1;
  ff::av_log_set_callback(NoLog);

  // The result is discarded, so the first-use costs of the allocator and the libraries fall
  // outside the measured run.
  RunDirect(); // warm-up
  TResult direct = RunDirect();
  TResult sched = RunScheduled();
  if (direct.checksum != sched.checksum) {
    fprintf(stderr, "checksum mismatch: %lld vs %lld\n", (long long)direct.checksum, (long long)sched.checksum);
    return 1;
  }

  double window = WindowEnd - WindowBegin;
  // Example: with 1.0 s for the scheduler and 0.2 s for direct calls, 0.8e6 us / 200000 items / 4
  // hops = 1.0 us.
  double overheadUs = (sched.seconds - direct.seconds) * 1e6 / Items / Hops;
  printf("items: %d through %d hops (demuxer -> decoder -> filter -> encoder -> muxer)\n", Items, Hops);
  printf("direct calls, one thread: %10.0f items/s (%.3f us/item)\n", Items / direct.seconds,
         direct.seconds * 1e6 / Items);
  printf("scheduler, five threads:  %10.0f items/s (%.3f us/item)\n", Items / sched.seconds,
         sched.seconds * 1e6 / Items);
  printf("ratio scheduler/direct: %.2f\n", sched.seconds / direct.seconds);
  printf("overhead per item per hop: %.3f us (aim: under 5 us)\n", overheadUs);
  // The scheduler's own count is the difference of the two window counts, because the stage bodies
  // allocate alike in both runs.
  if (BENCH_COUNT_ALLOCS)
    printf("steady-state heap allocations per item: direct %.3f, scheduler %.3f; the scheduler's own: %lld over "
           "%.0f items\n",
           direct.windowAllocs / window, sched.windowAllocs / window,
           (long long)sched.windowAllocs - (long long)direct.windowAllocs, window);
  else
    printf("heap allocations: not counted in a sanitizer build\n");
  return 0;
}
