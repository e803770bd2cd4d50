#include "FFmpegSched.h"

#include "FFLog.h"
#include "FFUtils.h"
#include "FFmpegHeader.h"
#include "SyncQueue.h"
#include "ThreadQueue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

const char *NodeItemName(void *ACtx) { return (*static_cast<const AVClass **>(ACtx))->class_name; }

constexpr AVClass MakeClass(const char *AName) {
  AVClass c{};
  c.class_name = AName;
  c.item_name = NodeItemName;
  c.version = LIBAVUTIL_VERSION_INT;
  return c;
}

const AVClass SchedulerClass = MakeClass("Scheduler");
const AVClass SchDemuxClass = MakeClass("SchDemux");
const AVClass SchMuxClass = MakeClass("SchMux");
const AVClass SchDecClass = MakeClass("SchDec");
const AVClass SchEncClass = MakeClass("SchEnc");
const AVClass SchFilterGraphClass = MakeClass("SchFilterGraph");

struct TThreadMessageQueueFree {
  void operator()(AVThreadMessageQueue *AQueue) const { ff::av_thread_message_queue_free(&AQueue); }
};
using TThreadMessageQueuePtr = std::unique_ptr<AVThreadMessageQueue, TThreadMessageQueueFree>;

// A real error wins over AVERROR_EOF, which wins over success.
int ErrMerge(int ARet, int AErr) { return ((ARet >= 0 || ARet == AVERROR_EOF) && AErr < 0) ? AErr : ARet; }

// The result of a node: merged as above, with AVERROR_EOF counting as success.
int NodeResult(int ARet, int AErr) {
  int ret = ErrMerge(ARet, AErr);
  return (ret >= 0 || ret == AVERROR_EOF) ? 0 : ret;
}

} // namespace

// One node thread. `thread`, `result` and `running` belong to the thread that starts
// and joins the worker; `result` is written by the node thread before it ends.
struct SchWorker {
  Scheduler *owner = nullptr;
  SchNode node;
  void *log_ctx = nullptr; // the node record
  SchThreadFunc body = nullptr;
  void *arg = nullptr;
  std::thread thread;
  int result = 0;
  int running = 0;
};

// Pacing gate of a source. `choked` changes only under `lock` (inside a pacing update or
// by SchStop) and is read without it; choked_prev/next belong to the pacing lock.
struct SchGate {
  TMutex lock;
  TCondition cond;
  std::atomic<int> choked{0};
  int choked_prev = 0;
  int choked_next = 0;
};

// A fan-out list; `target_done` is created at start and used by the sending thread.
struct SchTargets {
  std::vector<SchNode> targets;
  std::vector<uint8_t> target_done;
};

struct SchDemux {
  const AVClass *av_class = &SchDemuxClass;
  std::vector<SchTargets> streams;
  SchWorker worker;
  SchGate gate;
  TAVPacketPtr send_packet;
  int exited = 0; // pacing lock
};

// Packets that reach a muxer stream before the muxer runs; under the ready lock.
struct SchMuxPrebuffer {
  SchMuxPrebuffer() = default;
  SchMuxPrebuffer(SchMuxPrebuffer &&) = default;
  SchMuxPrebuffer(const SchMuxPrebuffer &) = delete;

  std::deque<TAVPacketPtr> fifo; // null entry = end of the stream
  size_t capacity = 8;
  int packet_limit = 0;
  size_t queued_bytes = 0;
  size_t byte_threshold = 0;
};

struct SchMuxIn {
  SchNode source;
  SchNode pace_source;
  std::vector<unsigned> heartbeat_decoders;
  SchMuxPrebuffer prebuffer;
  int eof_at_start = 0;             // set under the ready lock before `started`
  int64_t end_dts = AV_NOPTS_VALUE; // pacing lock
  int source_done = 0;              // pacing lock
};

struct SchMux {
  const AVClass *av_class = &SchMuxClass;
  std::vector<SchMuxIn> streams;
  uint32_t ready_count = 0; // ready lock
  SchMuxInitFunc init_fn = nullptr;
  SchWorker worker;
  std::atomic<int> started{0};
  int stopping = 0; // ready lock: the stop has reached the muxers, no thread starts any more
  TThreadQueuePtr queue;
  uint32_t queue_size = 0;
  TAVPacketPtr heartbeat_packet; // muxer thread
};

struct SchTimestamp {
  int64_t ts;
  AVRational time_base;
};

struct SchDec {
  const AVClass *av_class = &SchDecClass;
  SchNode source;
  std::vector<SchTargets> outputs;
  SchWorker worker;
  TThreadQueuePtr queue;
  TThreadMessageQueuePtr end_ts_queue;
  int end_ts_due = 0; // decoder thread
  TAVFramePtr send_frame;
};

struct SchEnc {
  const AVClass *av_class = &SchEncClass;
  SchNode source;
  SchTargets out;
  int32_t sq_index = -1;
  int32_t sq_stream = -1;
  SchEncOpenFunc open_fn = nullptr;
  int opened = 0; // the source's thread
  SchWorker worker;
  TThreadQueuePtr queue;
  int input_closed = 0; // the source's thread, or the sync queue's lock
  TAVPacketPtr send_packet;
};

struct SchGraphIn {
  SchNode source;
  SchNode pace_source;
  int send_closed = 0; // the source's thread
  int recv_closed = 0; // the graph's thread
};

struct SchFilterGraph {
  const AVClass *av_class = &SchFilterGraphClass;
  std::vector<SchGraphIn> inputs;
  std::atomic<uint32_t> inputs_send_closed{0};
  uint32_t inputs_recv_closed = 0;
  std::vector<SchNode> outputs; // the single target of each output
  SchWorker worker;
  TThreadQueuePtr queue; // one stream per input, then the command stream
  SchGate gate;
  uint32_t wanted_input = 0; // written under the pacing lock by the graph's thread
  int exited = 0;            // pacing lock
};

struct SchEncSyncQueue {
  // Both are made before the start; what they point to is used under `lock`.
  TMutex lock;
  TSyncQueuePtr sq PT_GUARDED_BY(lock);
  TAVFramePtr frame PT_GUARDED_BY(lock);
  std::vector<unsigned> encoders;
};

struct Scheduler {
  const AVClass *av_class = &SchedulerClass;

  std::vector<std::unique_ptr<SchDemux>> demuxers;
  std::vector<std::unique_ptr<SchMux>> muxers;
  TMutex ready_lock; // muxer readiness, muxer start, pre-start buffers
  uint32_t muxers_ready GUARDED_BY(ready_lock) = 0;
  TMutex done_lock;
  uint32_t muxers_done GUARDED_BY(done_lock) = 0;
  TMainThreadCondition done_cond;
  std::vector<std::unique_ptr<SchDec>> decoders;
  std::vector<std::unique_ptr<SchEnc>> encoders;
  std::vector<std::unique_ptr<SchEncSyncQueue>> sync_queues;
  std::vector<std::unique_ptr<SchFilterGraph>> graphs;

  std::optional<std::string> sdp_filename;
  int sdp_automatic = 1;
  SchSdpWriteFunc sdp_write = nullptr;

  std::atomic<int> state{SCH_STATE_NEW};
  std::atomic<int> terminating{0};
  std::atomic<int> node_failed{0};

  TMutex pacing_lock;
  std::atomic<int64_t> progress_dts{AV_NOPTS_VALUE};

  TMutex pause_lock;
  TMainThreadCondition pause_cond;
  std::atomic<int> paused{0};
  std::atomic<bool> step_end{false}; // the pause ends a single step: SchWait keeps its period
  // The pause clock (pause lock): µs spent paused in earlier pauses, and the monotonic
  // time the current pause began.
  int64_t paused_total GUARDED_BY(pause_lock) = 0;
  int64_t paused_since GUARDED_BY(pause_lock) = 0;

  TBaseFFmpeg *task = nullptr;
};

namespace {

// Runs a building step, turning an exhausted heap into AVERROR(ENOMEM).
template <class F>
int Guarded(F AStep) {
  try {
    return AStep();
  } catch (const std::bad_alloc &) {
    return AVERROR(ENOMEM);
  }
}

// A scheduler queue: packets or frames, ASize <= 0 meaning QUEUE_DEFAULT_SIZE. Frame
// queues always hold QUEUE_DEFAULT_SIZE: the decoders size their frame pools for it.
TThreadQueuePtr QueueAlloc(uint32_t AStreams, int ASize, bool AFrames) {
  size_t size = ASize <= 0 ? QUEUE_DEFAULT_SIZE : size_t(ASize);
  if (AFrames) {
    ENGINE_ASSERT(size == QUEUE_DEFAULT_SIZE);
    return TThreadQueuePtr(ThreadQueueAlloc(AStreams, size, ObjPoolAllocFrames(), ThreadQueueMoveFrame));
  }
  return TThreadQueuePtr(ThreadQueueAlloc(AStreams, size, ObjPoolAllocPackets(), ThreadQueueMovePacket));
}

void InitWorker(SchWorker &AWorker, Scheduler *ASch, SchNode ANode, void *ALogCtx, SchThreadFunc ABody, void *AArg) {
  AWorker.owner = ASch;
  AWorker.node = ANode;
  AWorker.log_ctx = ALogCtx;
  AWorker.body = ABody;
  AWorker.arg = AArg;
}

// ---- Pacing ----

void SetGate(SchGate &AGate, int AChoked) {
  {
    TLock g(AGate.lock);
    AGate.choked = AChoked;
  }
  AGate.cond.notify_all();
}

// The smallest end dts over the muxer streams (those whose source is not done, unless
// AAll); AV_NOPTS_VALUE when one of them has none or there are none.
int64_t TrailingDts(Scheduler *ASch, bool AAll) REQUIRES(ASch->pacing_lock) {
  int64_t trailing = AV_NOPTS_VALUE;
  for (auto &mux : ASch->muxers)
    for (SchMuxIn &ms : mux->streams) {
      if (!AAll && ms.source_done)
        continue;
      if (ms.end_dts == AV_NOPTS_VALUE)
        return AV_NOPTS_VALUE;
      trailing = trailing == AV_NOPTS_VALUE ? ms.end_dts : std::min(trailing, ms.end_dts);
    }
  return trailing;
}

// Unchokes the source that paces ANode; false when the chain leads to no source.
bool UnchokeSource(Scheduler *ASch, SchNode ANode) {
  for (;;) {
    if (ANode.kind == SCH_NODE_DEMUX) {
      ASch->demuxers[ANode.index]->gate.choked_next = 0;
      return true;
    }
    if (ANode.kind != SCH_NODE_FILTER_OUT)
      return false;
    SchFilterGraph &fg = *ASch->graphs[ANode.index];
    if (fg.wanted_input == fg.inputs.size()) {
      fg.gate.choked_next = 0;
      return true;
    }
    ANode = fg.inputs[fg.wanted_input].pace_source;
  }
}

// Lets only the sources of the outputs that lag behind run.
void PacingUpdate(Scheduler *ASch) REQUIRES(ASch->pacing_lock) {
  if (ASch->terminating)
    return;
  int64_t trailing = TrailingDts(ASch, false);
  ASch->progress_dts = trailing;

  for (auto &d : ASch->demuxers) {
    d->gate.choked_prev = d->gate.choked;
    d->gate.choked_next = 1;
  }
  for (auto &fg : ASch->graphs) {
    fg->gate.choked_prev = fg->gate.choked;
    fg->gate.choked_next = 1;
  }

  bool unchoked = false;
  for (auto &mux : ASch->muxers)
    for (SchMuxIn &ms : mux->streams) {
      if (ms.source_done)
        continue;
      if (trailing == AV_NOPTS_VALUE ? ms.end_dts != AV_NOPTS_VALUE : ms.end_dts - trailing >= PACING_TOLERANCE_US)
        continue;
      unchoked |= UnchokeSource(ASch, ms.pace_source);
    }

  if (!unchoked) {
    auto d = std::find_if(ASch->demuxers.begin(), ASch->demuxers.end(), [](auto &x) { return !x->exited; });
    if (d != ASch->demuxers.end()) {
      (*d)->gate.choked_next = 0;
    } else {
      auto fg = std::find_if(ASch->graphs.begin(), ASch->graphs.end(), [](auto &x) { return !x->exited; });
      if (fg != ASch->graphs.end())
        (*fg)->gate.choked_next = 0;
    }
  }

  for (auto &d : ASch->demuxers)
    if (d->gate.choked_next != d->gate.choked_prev)
      SetGate(d->gate, d->gate.choked_next);
  for (auto &fg : ASch->graphs)
    if (fg->gate.choked_next != fg->gate.choked_prev)
      SetGate(fg->gate, fg->gate.choked_next);
}

// A source's passage: waits while paused, then while its gate is choked. True when the
// scheduler is stopping.
bool PassGate(Scheduler *ASch, SchGate &AGate) {
  if (ASch->paused) {
    TLock g(ASch->pause_lock);
    ASch->pause_cond.wait(g, [&] { return !ASch->paused || ASch->terminating; });
  }
  if (!AGate.choked)
    return false;
  TLock g(AGate.lock);
  AGate.cond.wait(g, [&] { return !AGate.choked || ASch->terminating; });
  return ASch->terminating;
}

// ---- Threads ----

int NodeEnd(Scheduler *ASch, SchNode ANode);

void RunWorker(SchWorker *AWorker) {
  Scheduler *sch = AWorker->owner;
  // the lines of this thread belong to the task, and show at its level
  if (sch->task) {
    SetThreadLogTask(sch->task->FLogTaskIndex);
    SetThreadLogLevel(sch->task->FLogLevel);
  }
  // a node thread never waits for the main thread to show its log lines
  TLogSyncOverride async(false);
  int ret;
  try {
    ret = AWorker->body(AWorker->arg);
  } catch (const FFmpegException &) {
    ret = AVERROR_BUG; // logged when it was raised
  } catch (const std::exception &e) {
    ff::av_log(AWorker->arg, AV_LOG_ERROR, "%s\n", e.what());
    ret = AVERROR_BUG;
  } catch (...) {
    ff::av_log(AWorker->arg, AV_LOG_ERROR, "Unknown exception\n");
    ret = AVERROR_BUG;
  }
  if (ret < 0)
    ff::av_log(AWorker->arg, AV_LOG_ERROR, "Task finished with error code: %d (%s)\n", ret, AVErrorText(ret).c_str());

  int err;
  try {
    err = NodeEnd(sch, AWorker->node);
  } catch (const std::exception &e) {
    ff::av_log(AWorker->arg, AV_LOG_ERROR, "%s\n", e.what());
    err = AVERROR_BUG;
  }
  ret = NodeResult(ret, err);
  if (ret < 0) {
    sch->node_failed = 1;
    ff::av_log(AWorker->arg, AV_LOG_ERROR, "Terminating thread with return code %d (%s)\n", ret,
               AVErrorText(ret).c_str());
  } else {
    ff::av_log(AWorker->arg, AV_LOG_VERBOSE, "Terminating thread with return code %d (%s)\n", ret, "success");
  }
  AWorker->result = ret;
}

int StartWorker(SchWorker &AWorker) {
  ff::av_log(AWorker.log_ctx, AV_LOG_VERBOSE, "Starting thread...\n");
  ENGINE_ASSERT(!AWorker.running);
  try {
    AWorker.thread = std::thread(RunWorker, &AWorker);
  } catch (const std::system_error &e) {
    int ret = AVERROR(e.code().value());
    ff::av_log(AWorker.log_ctx, AV_LOG_ERROR, "pthread_create() failed: %s\n", AVErrorText(ret).c_str());
    return ret;
  }
  AWorker.running = 1;
  return 0;
}

int JoinWorker(SchWorker &AWorker) {
  // a node thread that stops its own scheduler would wait for itself
  ENGINE_ASSERT(AWorker.thread.get_id() != std::this_thread::get_id());
  bool joined = true;
  try {
    AWorker.thread.join();
  } catch (const std::system_error &) {
    joined = false;
  }
  ENGINE_ASSERT(joined);
  AWorker.running = 0;
  return AWorker.result;
}

// ---- Sending ----

int SendToMux(Scheduler *ASch, unsigned AMux, unsigned AStream, AVPacket *APacket);
int SendToFilterIn(Scheduler *ASch, unsigned AGraph, unsigned AInput, AVFrame *AFrame);
int SendToEnc(Scheduler *ASch, unsigned AEnc, AVFrame *AFrame);

int SendToDecQueue(Scheduler *ASch, unsigned ADec, AVPacket *APacket) {
  ThreadQueue *tq = ASch->decoders[ADec]->queue.get();
  if (!APacket) {
    ThreadQueueSendFinish(tq, 0);
    return 0;
  }
  return ThreadQueueSend(tq, 0, APacket);
}

// Ends one destination of a fan-out (or a graph output's target).
int EndDestination(Scheduler *ASch, SchNode ADst) {
  switch (ADst.kind) {
  case SCH_NODE_MUX:
    return SendToMux(ASch, ADst.index, ADst.sub_index, nullptr);
  case SCH_NODE_DEC:
    return SendToDecQueue(ASch, ADst.index, nullptr);
  case SCH_NODE_FILTER_IN:
    return SendToFilterIn(ASch, ADst.index, ADst.sub_index, nullptr);
  case SCH_NODE_ENC:
    return SendToEnc(ASch, ADst.index, nullptr);
  default:
    throw FFmpegException("Never occur.");
  }
}

int MakeRef(AVPacket *ADst, AVPacket *ASrc) { return ff::av_packet_ref(ADst, ASrc); }
int MakeRef(AVFrame *ADst, AVFrame *ASrc) {
  // frames without data carry only timing (end-of-stream timestamps, heartbeats)
  return ASrc->buf[0] ? ff::av_frame_ref(ADst, ASrc) : ff::av_frame_copy_props(ADst, ASrc);
}
void Unref(AVPacket *APacket) { ff::av_packet_unref(APacket); }
void Unref(AVFrame *AFrame) { ff::av_frame_unref(AFrame); }

// Sends AItem to every destination not done yet: a reference in ASpare to all but the
// last of them, the item itself to that last one. A destination answering AVERROR_EOF is
// ended and marked done. AVERROR_EOF when every destination is done (unless
// AZeroWhenAllDone). On 0 and AVERROR_EOF the caller's item is left empty.
template <class TItem, class TSend>
int FanOut(Scheduler *ASch, SchTargets &ATargets, TItem *AItem, TItem *ASpare, bool AZeroWhenAllDone, TSend ASend) {
  size_t count = ATargets.targets.size(), done = 0, last = count;
  for (size_t i = 0; i < count; i++)
    if (!ATargets.target_done[i])
      last = i;
  for (size_t i = 0; i < count; i++) {
    if (ATargets.target_done[i]) {
      done++;
      continue;
    }
    TItem *toSend = AItem;
    if (i != last) {
      toSend = ASpare;
      int ret = MakeRef(ASpare, AItem);
      if (ret < 0)
        return ret;
    }
    int ret = ASend(ATargets.targets[i], toSend);
    if (ret == AVERROR_EOF) {
      Unref(toSend);
      ATargets.target_done[i] = 1;
      done++;
      ret = EndDestination(ASch, ATargets.targets[i]);
      if (ret < 0 && ret != AVERROR_EOF)
        return ret;
      continue;
    }
    if (toSend == ASpare)
      Unref(ASpare);
    if (ret < 0)
      return ret;
  }
  // nothing is left for a destination that was done before this item
  Unref(AItem);
  return (done == count && !AZeroWhenAllDone) ? AVERROR_EOF : 0;
}

// Ends every destination not done yet; end-of-file answers are not errors.
int EndAll(Scheduler *ASch, SchTargets &ATargets) {
  int ret = 0;
  for (size_t i = 0; i < ATargets.targets.size(); i++) {
    if (ATargets.target_done[i])
      continue;
    ATargets.target_done[i] = 1;
    int err = EndDestination(ASch, ATargets.targets[i]);
    if (err != AVERROR_EOF)
      ret = ErrMerge(ret, err);
  }
  return ret;
}

// Keeps a packet (or the end) for a muxer that has not started. Ready lock held.
int Prebuffer(SchMux &AMux, SchMuxIn &AStream, AVPacket *APacket) {
  SchMuxPrebuffer &pb = AStream.prebuffer;
  // the end is always taken: refused, it would be lost and the muxer would wait for it
  if (APacket && pb.fifo.size() >= pb.capacity) {
    size_t held = pb.fifo.size();
    size_t packetSize = size_t(std::max(APacket->size, 0));
    size_t maxPackets = pb.queued_bytes + packetSize > pb.byte_threshold ? size_t(std::max(pb.packet_limit, 0)) : SIZE_MAX;
    size_t capacity = std::min(2 * held, maxPackets);
    if (capacity <= held) {
      ff::av_log(&AMux.av_class, AV_LOG_ERROR, "Too many packets buffered for output stream.\n");
      return AVERROR(ENOSPC);
    }
    pb.capacity = capacity;
  }
  return Guarded([&] {
    if (!APacket) {
      pb.fifo.push_back(nullptr);
      return 0;
    }
    TAVPacketPtr pkt(ff::av_packet_alloc());
    if (!pkt)
      return AVERROR(ENOMEM);
    ff::av_packet_move_ref(pkt.get(), APacket);
    size_t size = size_t(std::max(pkt->size, 0));
    pb.fifo.push_back(std::move(pkt));
    pb.queued_bytes += size;
    return 0;
  });
}

// A packet (or the end, for none) to muxer stream AStream.
int SendToMux(Scheduler *ASch, unsigned AMux, unsigned AStream, AVPacket *APacket) {
  SchMux &mux = *ASch->muxers[AMux];
  SchMuxIn &ms = mux.streams[AStream];
  int64_t dts = AV_NOPTS_VALUE;
  if (APacket && APacket->dts != AV_NOPTS_VALUE) {
    // the pacing reads the packet's time in its time base, which the sender sets
    ENGINE_ASSERT(APacket->time_base.num > 0 && APacket->time_base.den > 0);
    dts = ff::av_rescale_q(APacket->dts + APacket->duration, APacket->time_base, AV_TIME_BASE_Q);
  }

  bool buffered = false;
  if (!mux.started) {
    TLock g(ASch->ready_lock);
    if (!mux.started) {
      int ret = Prebuffer(mux, ms, APacket);
      if (ret < 0)
        return ret;
      buffered = true;
    }
  }
  if (!buffered) {
    if (APacket) {
      if (ms.eof_at_start)
        return AVERROR_EOF;
      int ret = ThreadQueueSend(mux.queue.get(), AStream, APacket);
      if (ret < 0)
        return ret;
    } else {
      ThreadQueueSendFinish(mux.queue.get(), AStream);
    }
  }

  if (dts != AV_NOPTS_VALUE || !APacket) {
    TLock g(ASch->pacing_lock);
    if (APacket)
      ms.end_dts = dts;
    else
      ms.source_done = 1;
    PacingUpdate(ASch);
  }
  return 0;
}

int SendToFilterIn(Scheduler *ASch, unsigned AGraph, unsigned AInput, AVFrame *AFrame) {
  SchFilterGraph &fg = *ASch->graphs[AGraph];
  if (AFrame)
    return ThreadQueueSend(fg.queue.get(), AInput, AFrame);
  SchGraphIn &in = fg.inputs[AInput];
  if (in.send_closed)
    return 0;
  in.send_closed = 1;
  ThreadQueueSendFinish(fg.queue.get(), AInput);
  // whoever closes the last input also closes the command stream
  if (fg.inputs_send_closed.fetch_add(1) + 1 == fg.inputs.size())
    ThreadQueueSendFinish(fg.queue.get(), uint32_t(fg.inputs.size()));
  return 0;
}

int SendToEncQueue(SchEnc &AEnc, AVFrame *AFrame) {
  if (!AFrame) {
    ThreadQueueSendFinish(AEnc.queue.get(), 0);
    return 0;
  }
  if (AEnc.input_closed)
    return AVERROR_EOF;
  int ret = ThreadQueueSend(AEnc.queue.get(), 0, AFrame);
  if (ret < 0)
    AEnc.input_closed = 1;
  return ret;
}

int SendToEncSyncQueue(Scheduler *ASch, SchEnc &AEnc, AVFrame *AFrame) {
  SchEncSyncQueue &q = *ASch->sync_queues[AEnc.sq_index];
  if (!AFrame) {
    // the sync queue may hold this end back; the pacing must not wait for it
    TLock g(ASch->pacing_lock);
    for (const SchNode &dst : AEnc.out.targets)
      if (dst.kind == SCH_NODE_MUX)
        ASch->muxers[dst.index]->streams[dst.sub_index].source_done = 1;
    PacingUpdate(ASch);
  }

  TLock g(q.lock);
  int ret = SyncQueueSend(q.sq.get(), unsigned(AEnc.sq_stream), AFrame ? TSyncQueueItem(AFrame) : TSyncQueueItem());
  if (ret < 0)
    return ret;
  for (;;) {
    ret = SyncQueueReceive(q.sq.get(), -1, TSyncQueueItem(q.frame.get()));
    if (ret < 0) {
      if (ret == AVERROR(EAGAIN))
        ret = 0;
      break;
    }
    ENGINE_ASSERT(size_t(ret) < q.encoders.size());
    SchEnc &dst = *ASch->encoders[q.encoders[ret]];
    ret = SendToEncQueue(dst, q.frame.get());
    if (ret < 0) {
      ff::av_frame_unref(q.frame.get());
      if (ret != AVERROR_EOF)
        break;
      SyncQueueSend(q.sq.get(), unsigned(dst.sq_stream), TSyncQueueItem());
    }
  }
  if (ret < 0)
    // the queue failed or every stream ended: close every encoder it feeds
    for (unsigned e : q.encoders)
      SendToEncQueue(*ASch->encoders[e], nullptr);
  return ret;
}

// A frame (or the end, for none) to encoder AEnc; opens the encoder on its first frame.
int SendToEnc(Scheduler *ASch, unsigned AEnc, AVFrame *AFrame) {
  SchEnc &enc = *ASch->encoders[AEnc];
  if (enc.open_fn && AFrame && !enc.opened) {
    int ret = enc.open_fn(enc.worker.arg, AFrame);
    if (ret < 0)
      return ret;
    if (ret > 0) {
      ENGINE_ASSERT(enc.sq_index >= 0);
      SchEncSyncQueue &q = *ASch->sync_queues[enc.sq_index];
      TLock g(q.lock);
      SyncQueueFrameSamples(q.sq.get(), unsigned(enc.sq_stream), ret);
    }
    enc.opened = 1;
    // a frame without data only carried the parameters for opening
    if (!AFrame->buf[0]) {
      ff::av_frame_unref(AFrame);
      return 0;
    }
  }
  return enc.sq_index < 0 ? SendToEncQueue(enc, AFrame) : SendToEncSyncQueue(ASch, enc, AFrame);
}

// ---- Muxer start ----

// Starts the muxer's thread and hands it the pre-start buffers.
int MuxStartThread(Scheduler *ASch, unsigned AMux) REQUIRES(ASch->ready_lock) {
  SchMux &mux = *ASch->muxers[AMux];
  // A muxer whose last stream became ready during a stop (an encoder opened while it
  // flushed) still starts: its pre-start buffers hold what was encoded, which the stop
  // must write. Only once the stop has reached the muxers is it too late; the stop then
  // ends this muxer itself.
  if (mux.stopping)
    return 0;
  int ret = StartWorker(mux.worker);
  if (ret < 0)
    return ret;
  for (uint32_t s = 0; s < mux.streams.size(); s++) {
    SchMuxIn &ms = mux.streams[s];
    SchMuxPrebuffer &pb = ms.prebuffer;
    while (!pb.fifo.empty()) {
      TAVPacketPtr pkt = std::move(pb.fifo.front());
      pb.fifo.pop_front();
      if (!pkt) {
        ThreadQueueSendFinish(mux.queue.get(), s);
        continue;
      }
      pb.queued_bytes -= size_t(std::max(pkt->size, 0));
      if (ms.eof_at_start)
        continue;
      ret = ThreadQueueSend(mux.queue.get(), s, pkt.get());
      if (ret == AVERROR_EOF)
        ms.eof_at_start = 1;
      else if (ret < 0)
        return ret;
    }
  }
  mux.started = 1;
  return 0;
}

// Initialises a muxer whose streams are all ready and starts it, or, when a session
// description is due, starts every muxer once the last one is initialised.
int MuxStart(Scheduler *ASch, unsigned AMux) REQUIRES(ASch->ready_lock) {
  SchMux &mux = *ASch->muxers[AMux];
  if (mux.init_fn) {
    int ret = mux.init_fn(mux.worker.arg);
    if (ret < 0)
      return ret;
  }
  ASch->muxers_ready++;
  if (!ASch->sdp_filename && !ASch->sdp_automatic)
    return MuxStartThread(ASch, AMux);
  if (ASch->muxers_ready < ASch->muxers.size())
    return 0;
  int ret = ASch->sdp_write ? ASch->sdp_write(ASch->task, ASch->sdp_filename ? ASch->sdp_filename->c_str() : nullptr)
                            : AVERROR(ENOSYS);
  if (ret < 0) {
    ff::av_log(&ASch->av_class, AV_LOG_ERROR, "Error writing the SDP.\n");
    return ret;
  }
  for (unsigned m = 0; m < ASch->muxers.size(); m++) {
    ret = MuxStartThread(ASch, m);
    if (ret < 0)
      return ret;
  }
  return 0;
}

// ---- End handling ----

int DemuxEnd(Scheduler *ASch, SchDemux &ADemux) {
  int ret = 0;
  for (SchTargets &ds : ADemux.streams)
    ret = ErrMerge(ret, EndAll(ASch, ds));
  TLock g(ASch->pacing_lock);
  ADemux.exited = 1;
  PacingUpdate(ASch);
  return ret;
}

int MuxEnd(Scheduler *ASch, SchMux &AMux) {
  {
    TLock g(ASch->pacing_lock);
    for (uint32_t s = 0; s < AMux.streams.size(); s++) {
      ThreadQueueReceiveFinish(AMux.queue.get(), s);
      AMux.streams[s].source_done = 1;
    }
    PacingUpdate(ASch);
  }
  {
    TLock g(ASch->done_lock);
    ENGINE_ASSERT(ASch->muxers_done < ASch->muxers.size());
    ASch->muxers_done++;
  }
  ASch->done_cond.notify_all();
  return 0;
}

int DecEnd(Scheduler *ASch, SchDec &ADec) {
  ThreadQueueReceiveFinish(ADec.queue.get(), 0);
  // a demuxer waiting in a flush for this decoder's end timestamp must not wait forever
  if (ADec.end_ts_queue)
    ff::av_thread_message_queue_set_err_recv(ADec.end_ts_queue.get(), AVERROR_EOF);
  int ret = 0;
  for (SchTargets &out : ADec.outputs)
    ret = ErrMerge(ret, EndAll(ASch, out));
  return ret;
}

int EncEnd(Scheduler *ASch, SchEnc &AEnc) {
  ThreadQueueReceiveFinish(AEnc.queue.get(), 0);
  return EndAll(ASch, AEnc.out);
}

int FilterEnd(Scheduler *ASch, SchFilterGraph &AGraph) {
  for (uint32_t i = 0; i <= AGraph.inputs.size(); i++)
    ThreadQueueReceiveFinish(AGraph.queue.get(), i);
  int ret = 0;
  for (const SchNode &target : AGraph.outputs) {
    int err = EndDestination(ASch, target);
    if (err != AVERROR_EOF)
      ret = ErrMerge(ret, err);
  }
  TLock g(ASch->pacing_lock);
  AGraph.exited = 1;
  PacingUpdate(ASch);
  return ret;
}

int NodeEnd(Scheduler *ASch, SchNode ANode) {
  switch (ANode.kind) {
  case SCH_NODE_DEMUX:
    return DemuxEnd(ASch, *ASch->demuxers[ANode.index]);
  case SCH_NODE_MUX:
    return MuxEnd(ASch, *ASch->muxers[ANode.index]);
  case SCH_NODE_DEC:
    return DecEnd(ASch, *ASch->decoders[ANode.index]);
  case SCH_NODE_ENC:
    return EncEnd(ASch, *ASch->encoders[ANode.index]);
  case SCH_NODE_FILTER_IN:
    return FilterEnd(ASch, *ASch->graphs[ANode.index]);
  default:
    throw FFmpegException("Never occur.");
  }
}

// Joins a node's thread, or runs its end handling when it never ran.
int StopWorker(Scheduler *ASch, SchWorker &AWorker) {
  if (AWorker.running)
    return JoinWorker(AWorker);
  try {
    return NodeResult(0, NodeEnd(ASch, AWorker.node));
  } catch (const std::exception &e) {
    ff::av_log(AWorker.arg, AV_LOG_ERROR, "%s\n", e.what());
    return AVERROR_BUG;
  }
}

// ---- Validation ----

int CheckAcyclic(Scheduler *ASch) {
  size_t count = ASch->graphs.size();
  return Guarded([&] {
    // per graph: 0 unvisited, 1 on the current path, 2 done; and the next input to walk
    std::vector<uint8_t> mark(count);
    std::vector<uint32_t> nextInput(count);
    std::vector<uint32_t> stack;
    stack.reserve(count);
    for (uint32_t start = 0; start < count; start++) {
      std::fill(mark.begin(), mark.end(), 0);
      std::fill(nextInput.begin(), nextInput.end(), 0);
      stack.clear();
      uint32_t cur = start;
      mark[cur] = 1;
      for (;;) {
        SchFilterGraph &fg = *ASch->graphs[cur];
        if (nextInput[cur] < fg.inputs.size()) {
          SchNode src = fg.inputs[nextInput[cur]++].pace_source;
          if (src.kind != SCH_NODE_FILTER_OUT)
            continue;
          if (mark[src.index] == 1) {
            ff::av_log(&fg.av_class, AV_LOG_ERROR, "Transcoding graph has a cycle\n");
            return AVERROR(EINVAL);
          }
          if (mark[src.index] == 0) {
            stack.push_back(cur);
            cur = src.index;
            mark[cur] = 1;
          }
          continue;
        }
        mark[cur] = 2;
        if (stack.empty())
          break;
        cur = stack.back();
        stack.pop_back();
      }
    }
    return 0;
  });
}

int Validate(Scheduler *ASch) {
  for (auto &d : ASch->demuxers)
    for (uint32_t s = 0; s < d->streams.size(); s++) {
      SchTargets &ds = d->streams[s];
      if (ds.targets.empty()) {
        ff::av_log(&d->av_class, AV_LOG_ERROR, "Demuxer stream %u not connected to any sink\n", s);
        return AVERROR(EINVAL);
      }
      ds.target_done.assign(ds.targets.size(), 0);
    }

  for (auto &dec : ASch->decoders) {
    if (dec->source.kind == SCH_NODE_NONE) {
      ff::av_log(&dec->av_class, AV_LOG_ERROR, "Decoder not connected to a source\n");
      return AVERROR(EINVAL);
    }
    for (uint32_t o = 0; o < dec->outputs.size(); o++) {
      SchTargets &out = dec->outputs[o];
      if (out.targets.empty()) {
        ff::av_log(&dec->av_class, AV_LOG_ERROR, "Decoder output %u not connected to any sink\n", o);
        return AVERROR(EINVAL);
      }
      out.target_done.assign(out.targets.size(), 0);
    }
  }

  for (auto &enc : ASch->encoders) {
    if (enc->source.kind == SCH_NODE_NONE) {
      ff::av_log(&enc->av_class, AV_LOG_ERROR, "Encoder not connected to a source\n");
      return AVERROR(EINVAL);
    }
    if (enc->out.targets.empty()) {
      ff::av_log(&enc->av_class, AV_LOG_ERROR, "Encoder not connected to any sink\n");
      return AVERROR(EINVAL);
    }
    enc->out.target_done.assign(enc->out.targets.size(), 0);
  }

  for (auto &mux : ASch->muxers) {
    for (uint32_t s = 0; s < mux->streams.size(); s++) {
      SchMuxIn &ms = mux->streams[s];
      switch (ms.source.kind) {
      case SCH_NODE_ENC: {
        SchNode encSrc = ASch->encoders[ms.source.index]->source;
        if (encSrc.kind == SCH_NODE_DEC) {
          ms.pace_source = ASch->decoders[encSrc.index]->source;
          ENGINE_ASSERT(ms.pace_source.kind == SCH_NODE_DEMUX);
        } else {
          ms.pace_source = encSrc;
        }
        break;
      }
      case SCH_NODE_DEMUX:
        ms.pace_source = ms.source;
        break;
      default:
        ff::av_log(&mux->av_class, AV_LOG_ERROR, "Muxer stream #%u not connected to a source\n", s);
        return AVERROR(EINVAL);
      }
    }
    mux->queue = QueueAlloc(uint32_t(mux->streams.size()), int(mux->queue_size), false);
    if (!mux->queue)
      return AVERROR(ENOMEM);
  }

  for (uint32_t g = 0; g < ASch->graphs.size(); g++) {
    SchFilterGraph &fg = *ASch->graphs[g];
    for (uint32_t i = 0; i < fg.inputs.size(); i++) {
      SchGraphIn &in = fg.inputs[i];
      if (in.source.kind == SCH_NODE_NONE) {
        ff::av_log(&fg.av_class, AV_LOG_ERROR, "Filtergraph input %u not connected to a source\n", i);
        return AVERROR(EINVAL);
      }
      if (in.source.kind == SCH_NODE_FILTER_OUT) {
        in.pace_source = in.source;
      } else {
        SchNode decSrc = ASch->decoders[in.source.index]->source;
        in.pace_source = decSrc.kind == SCH_NODE_ENC ? ASch->encoders[decSrc.index]->source : decSrc;
      }
    }
    for (uint32_t o = 0; o < fg.outputs.size(); o++)
      if (fg.outputs[o].kind == SCH_NODE_NONE) {
        ff::av_log(&fg.av_class, AV_LOG_ERROR, "Filtergraph %u output %u not connected to a sink\n", g, o);
        return AVERROR(EINVAL);
      }
  }

  return CheckAcyclic(ASch);
}

// ---- Building helpers ----

SchTargets &SourceTargets(Scheduler *ASch, SchNode ASrc) {
  switch (ASrc.kind) {
  case SCH_NODE_DEMUX: {
    ENGINE_ASSERT(ASrc.index < ASch->demuxers.size());
    auto &d = *ASch->demuxers[ASrc.index];
    ENGINE_ASSERT(ASrc.sub_index < d.streams.size());
    return d.streams[ASrc.sub_index];
  }
  case SCH_NODE_DEC: {
    ENGINE_ASSERT(ASrc.index < ASch->decoders.size());
    auto &dec = *ASch->decoders[ASrc.index];
    ENGINE_ASSERT(ASrc.sub_index < dec.outputs.size());
    return dec.outputs[ASrc.sub_index];
  }
  case SCH_NODE_ENC:
    ENGINE_ASSERT(ASrc.index < ASch->encoders.size());
    return ASch->encoders[ASrc.index]->out;
  default:
    throw FFmpegException("Never occur.");
  }
}

// The source field of a destination, which must not be connected yet.
SchNode &DestinationSource(Scheduler *ASch, SchNode ADst) {
  SchNode *src;
  switch (ADst.kind) {
  case SCH_NODE_MUX: {
    ENGINE_ASSERT(ADst.index < ASch->muxers.size());
    auto &mux = *ASch->muxers[ADst.index];
    ENGINE_ASSERT(ADst.sub_index < mux.streams.size());
    src = &mux.streams[ADst.sub_index].source;
    break;
  }
  case SCH_NODE_DEC:
    ENGINE_ASSERT(ADst.index < ASch->decoders.size());
    src = &ASch->decoders[ADst.index]->source;
    break;
  case SCH_NODE_ENC:
    ENGINE_ASSERT(ADst.index < ASch->encoders.size());
    src = &ASch->encoders[ADst.index]->source;
    break;
  case SCH_NODE_FILTER_IN: {
    ENGINE_ASSERT(ADst.index < ASch->graphs.size());
    auto &fg = *ASch->graphs[ADst.index];
    ENGINE_ASSERT(ADst.sub_index < fg.inputs.size());
    src = &fg.inputs[ADst.sub_index].source;
    break;
  }
  default:
    throw FFmpegException("Never occur.");
  }
  ENGINE_ASSERT(src->kind == SCH_NODE_NONE);
  return *src;
}

bool LegalConnection(int32_t ASrc, int32_t ADst) {
  if (ADst <= SCH_NODE_NONE || ADst > SCH_NODE_FILTER_OUT)
    throw FFmpegException("Never occur.");
  switch (ASrc) {
  case SCH_NODE_DEMUX:
    return ADst == SCH_NODE_DEC || ADst == SCH_NODE_MUX;
  case SCH_NODE_DEC:
    return ADst == SCH_NODE_FILTER_IN || ADst == SCH_NODE_ENC;
  case SCH_NODE_FILTER_OUT:
    return ADst == SCH_NODE_ENC || ADst == SCH_NODE_FILTER_IN;
  case SCH_NODE_ENC:
    return ADst == SCH_NODE_MUX || ADst == SCH_NODE_DEC;
  default:
    throw FFmpegException("Never occur.");
  }
}

} // namespace

// ---- Building ----

Scheduler *SchAlloc(TBaseFFmpeg *ATask) {
  try {
    auto sch = std::make_unique<Scheduler>();
    sch->task = ATask;
    return sch.release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void SchFree(Scheduler **ASch) {
  if (!*ASch)
    return;
  SchStop(*ASch, nullptr);
  std::unique_ptr<Scheduler> sch(*ASch);
  *ASch = nullptr;
}

void SchSetSdpWriter(Scheduler *ASch, SchSdpWriteFunc AWrite) { ASch->sdp_write = AWrite; }

int SchSetSdpFilename(Scheduler *ASch, const char *AName) {
  return Guarded([&] {
    ASch->sdp_filename = AName ? std::optional<std::string>(AName) : std::nullopt;
    return 0;
  });
}

int SchAddDemux(Scheduler *ASch, SchThreadFunc ABody, void *ACtx) {
  return Guarded([&] {
    auto d = std::make_unique<SchDemux>();
    unsigned idx = unsigned(ASch->demuxers.size());
    InitWorker(d->worker, ASch, {SCH_NODE_DEMUX, idx, 0}, &d->av_class, ABody, ACtx);
    d->send_packet.reset(ff::av_packet_alloc());
    if (!d->send_packet)
      return AVERROR(ENOMEM);
    ASch->demuxers.push_back(std::move(d));
    return int(idx);
  });
}

int SchAddDemuxStream(Scheduler *ASch, unsigned ADemux) {
  ENGINE_ASSERT(ADemux < ASch->demuxers.size());
  return Guarded([&] {
    auto &streams = ASch->demuxers[ADemux]->streams;
    streams.emplace_back();
    return int(streams.size() - 1);
  });
}

int SchAddDec(Scheduler *ASch, SchThreadFunc ABody, void *ACtx, bool ASendEndTs) {
  return Guarded([&] {
    auto dec = std::make_unique<SchDec>();
    unsigned idx = unsigned(ASch->decoders.size());
    InitWorker(dec->worker, ASch, {SCH_NODE_DEC, idx, 0}, &dec->av_class, ABody, ACtx);
    dec->outputs.emplace_back();
    dec->queue = QueueAlloc(1, 0, false);
    dec->send_frame.reset(ff::av_frame_alloc());
    if (!dec->queue || !dec->send_frame)
      return AVERROR(ENOMEM);
    if (ASendEndTs) {
      AVThreadMessageQueue *q = nullptr;
      int ret = ff::av_thread_message_queue_alloc(&q, 1, sizeof(SchTimestamp));
      if (ret < 0)
        return ret;
      dec->end_ts_queue.reset(q);
    }
    ASch->decoders.push_back(std::move(dec));
    return int(idx);
  });
}

int SchAddDecOutput(Scheduler *ASch, unsigned ADec) {
  ENGINE_ASSERT(ADec < ASch->decoders.size());
  return Guarded([&] {
    auto &outputs = ASch->decoders[ADec]->outputs;
    outputs.emplace_back();
    return int(outputs.size() - 1);
  });
}

int SchAddFilterGraph(Scheduler *ASch, unsigned AInputs, unsigned AOutputs, SchThreadFunc ABody, void *ACtx) {
  return Guarded([&] {
    auto fg = std::make_unique<SchFilterGraph>();
    unsigned idx = unsigned(ASch->graphs.size());
    InitWorker(fg->worker, ASch, {SCH_NODE_FILTER_IN, idx, 0}, &fg->av_class, ABody, ACtx);
    fg->inputs.resize(AInputs);
    fg->outputs.resize(AOutputs);
    fg->queue = QueueAlloc(AInputs + 1, 0, true);
    if (!fg->queue)
      return AVERROR(ENOMEM);
    ASch->graphs.push_back(std::move(fg));
    return int(idx);
  });
}

int SchAddEnc(Scheduler *ASch, SchThreadFunc ABody, void *ACtx, SchEncOpenFunc AOpen) {
  return Guarded([&] {
    auto enc = std::make_unique<SchEnc>();
    unsigned idx = unsigned(ASch->encoders.size());
    InitWorker(enc->worker, ASch, {SCH_NODE_ENC, idx, 0}, &enc->av_class, ABody, ACtx);
    enc->open_fn = AOpen;
    enc->queue = QueueAlloc(1, 0, true);
    enc->send_packet.reset(ff::av_packet_alloc());
    if (!enc->queue || !enc->send_packet)
      return AVERROR(ENOMEM);
    ASch->encoders.push_back(std::move(enc));
    return int(idx);
  });
}

int SchAddMux(Scheduler *ASch, SchThreadFunc ABody, SchMuxInitFunc AInit, void *ACtx, bool ASdpAutomatic,
              int AQueueSize) {
  return Guarded([&] {
    auto mux = std::make_unique<SchMux>();
    unsigned idx = unsigned(ASch->muxers.size());
    InitWorker(mux->worker, ASch, {SCH_NODE_MUX, idx, 0}, &mux->av_class, ABody, ACtx);
    mux->init_fn = AInit;
    mux->queue_size = AQueueSize > 0 ? uint32_t(AQueueSize) : 0;
    ASch->muxers.push_back(std::move(mux));
    ASch->sdp_automatic &= int(ASdpAutomatic);
    return int(idx);
  });
}

int SchAddMuxStream(Scheduler *ASch, unsigned AMux) {
  ENGINE_ASSERT(AMux < ASch->muxers.size());
  return Guarded([&] {
    auto &streams = ASch->muxers[AMux]->streams;
    streams.emplace_back();
    return int(streams.size() - 1);
  });
}

void SchMuxStreamBuffering(Scheduler *ASch, unsigned AMux, unsigned AStream, size_t AByteThreshold, int APacketLimit) {
  ENGINE_ASSERT(AMux < ASch->muxers.size() && AStream < ASch->muxers[AMux]->streams.size());
  SchMuxPrebuffer &pb = ASch->muxers[AMux]->streams[AStream].prebuffer;
  pb.byte_threshold = AByteThreshold;
  pb.packet_limit = APacketLimit;
}

int SchAddSubHeartbeat(Scheduler *ASch, unsigned AMux, unsigned AStream, unsigned ADec) {
  ENGINE_ASSERT(AMux < ASch->muxers.size() && AStream < ASch->muxers[AMux]->streams.size());
  ENGINE_ASSERT(ADec < ASch->decoders.size());
  SchMux &mux = *ASch->muxers[AMux];
  return Guarded([&] {
    if (!mux.heartbeat_packet) {
      mux.heartbeat_packet.reset(ff::av_packet_alloc());
      if (!mux.heartbeat_packet)
        return AVERROR(ENOMEM);
    }
    mux.streams[AStream].heartbeat_decoders.push_back(ADec);
    return 0;
  });
}

int SchAddEncSyncQueue(Scheduler *ASch, int64_t ABufferUs, void *ALogCtx) {
  return Guarded([&] {
    auto q = std::make_unique<SchEncSyncQueue>();
    q->sq.reset(SyncQueueAlloc(SQ_FRAMES, ABufferUs, ALogCtx));
    q->frame.reset(ff::av_frame_alloc());
    if (!q->sq || !q->frame)
      return AVERROR(ENOMEM);
    ASch->sync_queues.push_back(std::move(q));
    return int(ASch->sync_queues.size() - 1);
  });
}

int SchEncSyncQueueAddEnc(Scheduler *ASch, unsigned AQueue, unsigned AEnc, bool ALimiting, int64_t AFrameLimit) {
  ENGINE_ASSERT(AQueue < ASch->sync_queues.size() && AEnc < ASch->encoders.size());
  SchEncSyncQueue &q = *ASch->sync_queues[AQueue];
  SchEnc &enc = *ASch->encoders[AEnc];
  ENGINE_ASSERT(enc.sq_index < 0);
  return Guarded([&] {
    q.encoders.reserve(q.encoders.size() + 1);
    int stream = SyncQueueAddStream(q.sq.get(), ALimiting);
    if (stream < 0)
      return stream;
    // the queue's stream numbers follow its encoder list
    ENGINE_ASSERT(size_t(stream) == q.encoders.size());
    q.encoders.push_back(AEnc);
    enc.sq_index = int32_t(AQueue);
    enc.sq_stream = stream;
    if (AFrameLimit != INT64_MAX)
      SyncQueueLimitFrames(q.sq.get(), unsigned(stream), uint64_t(AFrameLimit));
    return 0;
  });
}

int SchConnect(Scheduler *ASch, SchNode ASource, SchNode ADestination) {
  ENGINE_ASSERT(LegalConnection(ASource.kind, ADestination.kind));
  SchNode &dstSource = DestinationSource(ASch, ADestination);
  if (ASource.kind == SCH_NODE_FILTER_OUT) {
    ENGINE_ASSERT(ASource.index < ASch->graphs.size());
    auto &outputs = ASch->graphs[ASource.index]->outputs;
    ENGINE_ASSERT(ASource.sub_index < outputs.size() && outputs[ASource.sub_index].kind == SCH_NODE_NONE);
    outputs[ASource.sub_index] = ADestination;
    dstSource = ASource;
    return 0;
  }
  SchTargets &targets = SourceTargets(ASch, ASource);
  return Guarded([&] {
    targets.targets.push_back(ADestination);
    dstSource = ASource;
    return 0;
  });
}

int SchMuxStreamReady(Scheduler *ASch, unsigned AMux, unsigned AStream) {
  ENGINE_ASSERT(AMux < ASch->muxers.size());
  SchMux &mux = *ASch->muxers[AMux];
  TLock g(ASch->ready_lock);
  ENGINE_ASSERT(AStream < mux.streams.size() && mux.ready_count < mux.streams.size());
  mux.ready_count++;
  if (mux.ready_count == mux.streams.size() && ASch->state == SCH_STATE_RUNNING)
    return MuxStart(ASch, AMux);
  return 0;
}

// ---- Running ----

int SchStart(Scheduler *ASch) {
  // before validation, which rebuilds what running threads use
  ENGINE_ASSERT(ASch->state == SCH_STATE_NEW);
  int ret = Validate(ASch);
  if (ret < 0)
    return ret;
  ASch->state = SCH_STATE_RUNNING;
  {
    // a demuxer without streams gets no thread: it never holds up the pacing
    TLock g(ASch->pacing_lock);
    for (auto &d : ASch->demuxers)
      if (d->streams.empty())
        d->exited = 1;
  }

  {
    TLock g(ASch->ready_lock);
    for (unsigned m = 0; m < ASch->muxers.size() && ret >= 0; m++)
      if (ASch->muxers[m]->ready_count == ASch->muxers[m]->streams.size())
        ret = MuxStart(ASch, m);
  }
  for (size_t i = 0; i < ASch->encoders.size() && ret >= 0; i++)
    ret = StartWorker(ASch->encoders[i]->worker);
  for (size_t i = 0; i < ASch->graphs.size() && ret >= 0; i++)
    ret = StartWorker(ASch->graphs[i]->worker);
  for (size_t i = 0; i < ASch->decoders.size() && ret >= 0; i++)
    ret = StartWorker(ASch->decoders[i]->worker);
  for (size_t i = 0; i < ASch->demuxers.size() && ret >= 0; i++)
    if (!ASch->demuxers[i]->streams.empty())
      ret = StartWorker(ASch->demuxers[i]->worker);
  if (ret < 0) {
    SchStop(ASch, nullptr);
    return ret;
  }

  TLock g(ASch->pacing_lock);
  PacingUpdate(ASch);
  return 0;
}

bool SchWait(Scheduler *ASch, int64_t ATimeoutUs, int64_t *ATs) {
  // A run in the main thread keeps serving the calls that node threads hand to it (their
  // events) while it waits here.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(std::max<int64_t>(ATimeoutUs, 0));
  if (ASch->paused)
    // After a step the stepped picture may still be on its way to the muxer: the run loop
    // keeps its period so that a progress report shows it. A stopped task never waits.
    WaitServingMainThread(ASch->pause_lock, ASch->pause_cond, [&] {
      return !ASch->paused || ASch->step_end || ASch->terminating || (ASch->task && ASch->task->FBroken);
    });
  const bool finished =
      WaitServingMainThreadUntil(ASch->done_lock, ASch->done_cond, deadline,
                                 [&]() REQUIRES(ASch->done_lock) { return ASch->muxers_done == ASch->muxers.size(); });
  if (ATs)
    *ATs = ASch->progress_dts;
  return finished || ASch->node_failed;
}

int SchStop(Scheduler *ASch, int64_t *AFinalTs) {
  if (ASch->state != SCH_STATE_RUNNING)
    return 0;

  {
    // under the pacing lock, so that no pacing update in progress reopens a gate
    TLock g(ASch->pacing_lock);
    ASch->terminating = 1;
    for (auto &fg : ASch->graphs)
      SetGate(fg->gate, 1);
    for (auto &d : ASch->demuxers)
      SetGate(d->gate, 1);
  }
  // sources and the run loop held by a pause see the stop too
  { TLock g(ASch->pause_lock); }
  ASch->pause_cond.notify_all();

  int ret = 0;
  for (auto &d : ASch->demuxers)
    ret = NodeResult(ret, StopWorker(ASch, d->worker));
  for (auto &dec : ASch->decoders)
    ret = NodeResult(ret, StopWorker(ASch, dec->worker));
  for (auto &fg : ASch->graphs)
    ret = NodeResult(ret, StopWorker(ASch, fg->worker));
  for (auto &enc : ASch->encoders)
    ret = NodeResult(ret, StopWorker(ASch, enc->worker));
  for (auto &mux : ASch->muxers) {
    {
      // a muxer starting on another thread has either started or will see the stop
      TLock g(ASch->ready_lock);
      mux->stopping = 1;
    }
    ret = NodeResult(ret, StopWorker(ASch, mux->worker));
  }

  if (AFinalTs) {
    TLock g(ASch->pacing_lock);
    *AFinalTs = TrailingDts(ASch, true);
  }
  ASch->state = SCH_STATE_STOPPED;
  return ret;
}

void SchSetPaused(Scheduler *ASch, bool APaused, bool AStepEnd) {
  ENGINE_ASSERT(ASch);
  // a pause asked for before the start holds the sources from their first packet
  if (ASch->state == SCH_STATE_STOPPED || ASch->terminating)
    return;
  {
    TLock g(ASch->pause_lock);
    const int64_t now = ff::av_gettime_relative();
    if (APaused && !ASch->paused)
      ASch->paused_since = now;
    else if (!APaused && ASch->paused)
      ASch->paused_total += now - ASch->paused_since;
    ASch->paused = APaused;
    ASch->step_end = APaused && AStepEnd;
  }
  ASch->pause_cond.notify_all();
}

int64_t SchPausedTime(Scheduler *ASch) {
  TLock g(ASch->pause_lock);
  return ASch->paused_total + (ASch->paused ? ff::av_gettime_relative() - ASch->paused_since : 0);
}

void SchPacingSleep(Scheduler *ASch, int64_t AUs) {
  TLock g(ASch->pause_lock);
  const int wasPaused = ASch->paused;
  ASch->pause_cond.wait_for(g, std::chrono::microseconds(AUs), [&] {
    return ASch->paused != wasPaused || ASch->terminating || (ASch->task && ASch->task->FBroken);
  });
}

void SchWakeSleepers(Scheduler *ASch) {
  { TLock g(ASch->pause_lock); }
  ASch->pause_cond.notify_all();
}

// ---- Per-item routines ----

namespace {

// Flush after a seek: the decoders of this demuxer get the flush packet; the packet
// comes back with the largest end timestamp they report.
int DemuxFlush(Scheduler *ASch, SchDemux &ADemux, AVPacket *APacket) {
  ENGINE_ASSERT(!APacket->buf && !APacket->data && !APacket->side_data_elems && !APacket->opaque_ref);
  // Sending moves the packet's fields away; every decoder gets the same flush packet.
  const AVPacket flush = *APacket;
  SchTimestamp maxEnd{AV_NOPTS_VALUE, {0, 1}};
  for (SchTargets &ds : ADemux.streams)
    for (size_t i = 0; i < ds.targets.size(); i++) {
      if (ds.target_done[i] || ds.targets[i].kind != SCH_NODE_DEC)
        continue;
      SchDec &dec = *ASch->decoders[ds.targets[i].index];
      *APacket = flush;
      int ret = ThreadQueueSend(dec.queue.get(), 0, APacket);
      if (ret == AVERROR_EOF) {
        // that decoder has ended: it is done, and the others still get the flush
        ds.target_done[i] = 1;
        ret = EndDestination(ASch, ds.targets[i]);
        if (ret < 0 && ret != AVERROR_EOF)
          return ret;
        continue;
      }
      if (ret < 0)
        return ret;
      if (!dec.end_ts_queue)
        continue;
      SchTimestamp ts;
      ret = ff::av_thread_message_queue_recv(dec.end_ts_queue.get(), &ts, 0);
      // a decoder that ended before answering has no end timestamp to give
      if (ret == AVERROR_EOF)
        continue;
      if (ret < 0)
        return ret;
      if (ts.ts != AV_NOPTS_VALUE &&
          (maxEnd.ts == AV_NOPTS_VALUE || ff::av_compare_ts(ts.ts, ts.time_base, maxEnd.ts, maxEnd.time_base) > 0))
        maxEnd = ts;
    }
  APacket->pts = maxEnd.ts;
  APacket->time_base = maxEnd.time_base;
  return 0;
}

} // namespace

int SchDemuxSend(Scheduler *ASch, unsigned ADemux, AVPacket *APacket, unsigned AFlags) {
  ENGINE_ASSERT(ADemux < ASch->demuxers.size());
  SchDemux &d = *ASch->demuxers[ADemux];
  if (PassGate(ASch, d.gate))
    return AVERROR_EXIT;
  if (APacket->stream_index == -1)
    return DemuxFlush(ASch, d, APacket);
  ENGINE_ASSERT(APacket->stream_index >= 0 && size_t(APacket->stream_index) < d.streams.size());
  return FanOut(ASch, d.streams[APacket->stream_index], APacket, d.send_packet.get(), false,
                [&](SchNode ADst, AVPacket *APkt) {
                  if (ADst.kind == SCH_NODE_MUX)
                    // a stream-copy destination that must end answers as if it had ended
                    return (AFlags & SCH_SEND_COPY_END) ? AVERROR_EOF
                                                        : SendToMux(ASch, ADst.index, ADst.sub_index, APkt);
                  return SendToDecQueue(ASch, ADst.index, APkt);
                });
}

int SchDecReceive(Scheduler *ASch, unsigned ADec, AVPacket *APacket) {
  ENGINE_ASSERT(ADec < ASch->decoders.size());
  SchDec &dec = *ASch->decoders[ADec];
  if (dec.end_ts_due) {
    // the decoder left the end timestamp of its flush in the packet
    SchTimestamp ts{APacket->pts, APacket->time_base};
    int ret = ff::av_thread_message_queue_send(dec.end_ts_queue.get(), &ts, 0);
    if (ret < 0)
      return ret;
    dec.end_ts_due = 0;
  }
  int stream;
  int ret = ThreadQueueReceive(dec.queue.get(), &stream, APacket);
  ENGINE_ASSERT(stream == 0 || stream == -1);
  // a flush packet carries nothing; the timing packets of subtitles carry nothing either
  // but a marker, and are no flush
  if (ret == 0 && dec.end_ts_queue && !APacket->data && !APacket->side_data_elems && !APacket->opaque)
    dec.end_ts_due = 1;
  return ret;
}

int SchDecSend(Scheduler *ASch, unsigned ADec, unsigned AOutput, AVFrame *AFrame) {
  ENGINE_ASSERT(ADec < ASch->decoders.size());
  SchDec &dec = *ASch->decoders[ADec];
  ENGINE_ASSERT(AOutput < dec.outputs.size());
  return FanOut(ASch, dec.outputs[AOutput], AFrame, dec.send_frame.get(), false, [&](SchNode ADst, AVFrame *AFr) {
    return ADst.kind == SCH_NODE_FILTER_IN ? SendToFilterIn(ASch, ADst.index, ADst.sub_index, AFr)
                                           : SendToEnc(ASch, ADst.index, AFr);
  });
}

int SchFilterReceive(Scheduler *ASch, unsigned AGraph, unsigned *AInput, AVFrame *AFrame) {
  ENGINE_ASSERT(AGraph < ASch->graphs.size());
  SchFilterGraph &fg = *ASch->graphs[AGraph];
  ENGINE_ASSERT(*AInput <= fg.inputs.size());
  if (*AInput != fg.wanted_input) {
    TLock g(ASch->pacing_lock);
    fg.wanted_input = *AInput;
    PacingUpdate(ASch);
  }
  if (*AInput == fg.inputs.size())
    return PassGate(ASch, fg.gate) ? AVERROR_EOF : AVERROR(EAGAIN);
  for (;;) {
    int stream;
    int ret = ThreadQueueReceive(fg.queue.get(), &stream, AFrame);
    // an input's end arrived earlier as an end frame from its sender
    if (ret == AVERROR_EOF && stream >= 0)
      continue;
    if (ret == 0)
      *AInput = unsigned(stream);
    return ret;
  }
}

void SchFilterReceiveFinish(Scheduler *ASch, unsigned AGraph, unsigned AInput) {
  ENGINE_ASSERT(AGraph < ASch->graphs.size());
  SchFilterGraph &fg = *ASch->graphs[AGraph];
  ENGINE_ASSERT(AInput < fg.inputs.size());
  SchGraphIn &in = fg.inputs[AInput];
  if (in.recv_closed)
    return;
  in.recv_closed = 1;
  ThreadQueueReceiveFinish(fg.queue.get(), AInput);
  if (++fg.inputs_recv_closed == fg.inputs.size())
    ThreadQueueReceiveFinish(fg.queue.get(), uint32_t(fg.inputs.size()));
}

int SchFilterSend(Scheduler *ASch, unsigned AGraph, unsigned AOutput, AVFrame *AFrame) {
  ENGINE_ASSERT(AGraph < ASch->graphs.size() && AOutput < ASch->graphs[AGraph]->outputs.size());
  SchNode dst = ASch->graphs[AGraph]->outputs[AOutput];
  return dst.kind == SCH_NODE_ENC ? SendToEnc(ASch, dst.index, AFrame)
                                  : SendToFilterIn(ASch, dst.index, dst.sub_index, AFrame);
}

int SchFilterCommand(Scheduler *ASch, unsigned AGraph, AVFrame *AFrame) {
  ENGINE_ASSERT(AGraph < ASch->graphs.size());
  SchFilterGraph &fg = *ASch->graphs[AGraph];
  // the caller (the task's controlling thread) must never wait for a graph
  return ThreadQueueTrySend(fg.queue.get(), uint32_t(fg.inputs.size()), AFrame);
}

int SchEncReceive(Scheduler *ASch, unsigned AEnc, AVFrame *AFrame) {
  ENGINE_ASSERT(AEnc < ASch->encoders.size());
  int stream;
  int ret = ThreadQueueReceive(ASch->encoders[AEnc]->queue.get(), &stream, AFrame);
  ENGINE_ASSERT(stream == 0 || stream == -1);
  return ret;
}

int SchEncSend(Scheduler *ASch, unsigned AEnc, AVPacket *APacket) {
  ENGINE_ASSERT(AEnc < ASch->encoders.size());
  SchEnc &enc = *ASch->encoders[AEnc];
  return FanOut(ASch, enc.out, APacket, enc.send_packet.get(), true, [&](SchNode ADst, AVPacket *APkt) {
    return ADst.kind == SCH_NODE_MUX ? SendToMux(ASch, ADst.index, ADst.sub_index, APkt)
                                     : SendToDecQueue(ASch, ADst.index, APkt);
  });
}

int SchMuxReceive(Scheduler *ASch, unsigned AMux, AVPacket *APacket) {
  ENGINE_ASSERT(AMux < ASch->muxers.size());
  int stream;
  int ret = ThreadQueueReceive(ASch->muxers[AMux]->queue.get(), &stream, APacket);
  APacket->stream_index = stream;
  return ret;
}

void SchMuxReceiveFinish(Scheduler *ASch, unsigned AMux, unsigned AStream) {
  ENGINE_ASSERT(AMux < ASch->muxers.size() && AStream < ASch->muxers[AMux]->streams.size());
  SchMux &mux = *ASch->muxers[AMux];
  ThreadQueueReceiveFinish(mux.queue.get(), AStream);
  TLock g(ASch->pacing_lock);
  mux.streams[AStream].source_done = 1;
  PacingUpdate(ASch);
}

int SchMuxSubHeartbeat(Scheduler *ASch, unsigned AMux, unsigned AStream, const AVPacket *APacket) {
  ENGINE_ASSERT(AMux < ASch->muxers.size() && AStream < ASch->muxers[AMux]->streams.size());
  SchMux &mux = *ASch->muxers[AMux];
  for (unsigned d : mux.streams[AStream].heartbeat_decoders) {
    AVPacket *hb = mux.heartbeat_packet.get();
    int ret = ff::av_packet_copy_props(hb, APacket);
    if (ret < 0)
      return ret;
    hb->opaque = reinterpret_cast<void *>(PKT_MARK_FIX_SUB_DURATION);
    // Never waits: the decoder's output may lead back to this muxer (a subtitle stream of
    // the same file, or one burnt into its video), which would then wait for this very
    // thread. A decoder that is busy or has ended misses the heartbeat; the next key
    // packet brings another.
    ThreadQueueTrySend(ASch->decoders[d]->queue.get(), 0, hb);
    ff::av_packet_unref(hb);
  }
  return 0;
}
