// The transcoding scheduler: the graph of one task's nodes (demuxers, decoders, filter
// graphs, encoders, muxers), one thread per node joined by bounded thread queues, pacing
// of the sources so that the outputs advance together, pause, stop, and the end of each
// stream travelling downstream (closed queues) and upstream (AVERROR_EOF answers).
//
// Threads: the task's parsing thread builds the graph (SchAdd*, SchConnect) before
// SchStart; the task's thread runs SchStart, SchWait and SchStop; the controlling thread
// calls SchSetPaused; each node thread calls the per-item routines of its own node.
// SchMuxStreamReady may come from any thread. Lock order: the ready lock (a muxer's start,
// which runs its init callback) before a thread queue's lock; the pacing lock before a
// source's gate lock and a thread queue's lock; a sync queue's lock before a thread
// queue's lock; the pause and done locks are taken alone. The node records' fields that
// the pacing or ready lock guards say so in a comment (the analysis cannot name a lock of
// the enclosing scheduler). Ownership: the scheduler owns its node
// records, queues, spare packets and frames, sync queues and the SDP file name; node
// contexts (the `arg` of each node) belong to the stages. Routines return 0 (or an index)
// on success and a negative library error code otherwise.
//
// What the stages rely on:
// - Items handed over by a Sch*Send (and SchFilterCommand): on 0 the scheduler has taken
//   the item's reference and the caller's packet or frame is empty. On a negative answer
//   the item may still hold its reference, which stays the caller's to unreference.
//   AVERROR_EOF means that the destination (for a fan-out: every destination) is done.
// - Packets bound for a muxer (stream copy through SchDemuxSend, SchEncSend) carry their
//   time base in AVPacket::time_base whenever they have a dts; the pacing reads their end
//   through it. A packet with a dts but no time base is a broken invariant (assertion).
// - The output stage sets the pre-start buffering (SchMuxStreamBuffering) of every muxer
//   stream: without it a stream takes no more than 8 packets before its muxer starts.
// - Decoders added with end timestamps answer every flush (SchDecReceive below).
// - A filter graph's command frames (FRAME_MARK_SEND_COMMAND) come out of SchFilterReceive
//   with the input number equal to the graph's input count.
// Markers in the opaque word of packets and frames are those of FFmpegHeader.h.
#pragma once

#include "AVUtilStubs.h"

#include <cstdint>

extern "C" {
struct AVFrame;
struct AVPacket;
}

class TBaseFFmpeg;
struct Scheduler;

enum : int32_t {
  SCH_NODE_NONE = 0,       // not connected
  SCH_NODE_DEMUX = 1,      // index = demuxer, sub_index = its stream
  SCH_NODE_MUX = 2,        // index = muxer, sub_index = its stream
  SCH_NODE_DEC = 3,        // index = decoder, sub_index = its output
  SCH_NODE_ENC = 4,        // index = encoder
  SCH_NODE_FILTER_IN = 5,  // index = filter graph, sub_index = its input
  SCH_NODE_FILTER_OUT = 6, // index = filter graph, sub_index = its output
};

struct SchNode {
  int32_t kind = SCH_NODE_NONE;
  uint32_t index = 0;
  uint32_t sub_index = 0;
};

enum : int32_t { SCH_STATE_NEW = 0, SCH_STATE_RUNNING = 1, SCH_STATE_STOPPED = 2 };

constexpr int QUEUE_DEFAULT_SIZE = 8;
constexpr int64_t PACING_TOLERANCE_US = 100000;
// SchDemuxSend flag: the stream-copy destinations of the packet's stream are ended
// instead of receiving it.
constexpr unsigned SCH_SEND_COPY_END = 1;

// A node's thread body; AArg is the node's context. The context is also the log context
// of the thread's start and end lines, so it starts with an AVClass pointer (or is null).
using SchThreadFunc = int (*)(void *AArg);
// Muxer initialisation, called once all streams of the muxer are ready and running.
using SchMuxInitFunc = int (*)(void *AArg);
// Encoder opening on its first frame: an error, 0, or the audio frame size (> 0) that
// the encoder's sync queue must cut audio into.
using SchEncOpenFunc = int (*)(void *AArg, const AVFrame *AFrame);
// Writes the session description of the task's "rtp" outputs; AFileName may be null.
using SchSdpWriteFunc = int (*)(TBaseFFmpeg *ATask, const char *AFileName);

// ---- Building (task's parsing thread, before SchStart) ----

// None when out of memory.
Scheduler *SchAlloc(TBaseFFmpeg *ATask);
// Stops a running scheduler, frees it and clears *ASch; nothing for none.
void SchFree(Scheduler **ASch);

// The output stage's SDP writer, used when "rtp" outputs or an SDP file are in play.
void SchSetSdpWriter(Scheduler *ASch, SchSdpWriteFunc AWrite);
// Replaces the stored SDP file name by a copy; AVERROR(ENOMEM) when that fails.
int SchSetSdpFilename(Scheduler *ASch, const char *AName);

int SchAddDemux(Scheduler *ASch, SchThreadFunc ABody, void *ACtx);
int SchAddDemuxStream(Scheduler *ASch, unsigned ADemux);
// A decoder with one output; ASendEndTs: it reports end timestamps after flushes.
int SchAddDec(Scheduler *ASch, SchThreadFunc ABody, void *ACtx, bool ASendEndTs);
int SchAddDecOutput(Scheduler *ASch, unsigned ADec);
int SchAddFilterGraph(Scheduler *ASch, unsigned AInputs, unsigned AOutputs, SchThreadFunc ABody, void *ACtx);
int SchAddEnc(Scheduler *ASch, SchThreadFunc ABody, void *ACtx, SchEncOpenFunc AOpen);
// AQueueSize <= 0: QUEUE_DEFAULT_SIZE packets.
int SchAddMux(Scheduler *ASch, SchThreadFunc ABody, SchMuxInitFunc AInit, void *ACtx, bool ASdpAutomatic,
              int AQueueSize);
int SchAddMuxStream(Scheduler *ASch, unsigned AMux);
// Limits of a muxer stream's pre-start buffer: it doubles when full while it holds at
// most AByteThreshold bytes, and beyond that grows to at most APacketLimit packets; the
// packet that does not fit fails its sender with AVERROR(ENOSPC). The end of the stream
// always fits. Both limits start at 0, so the output stage sets them for every stream.
void SchMuxStreamBuffering(Scheduler *ASch, unsigned AMux, unsigned AStream, size_t AByteThreshold, int APacketLimit);
// ADec receives the timing of every packet that muxer stream writes, marked
// PKT_MARK_FIX_SUB_DURATION (the -fix_sub_duration_heartbeat signal).
int SchAddSubHeartbeat(Scheduler *ASch, unsigned AMux, unsigned AStream, unsigned ADec);
int SchAddEncSyncQueue(Scheduler *ASch, int64_t ABufferUs, void *ALogCtx);
// Feeds encoder AEnc through sync queue AQueue; AFrameLimit INT64_MAX means no limit.
int SchEncSyncQueueAddEnc(Scheduler *ASch, unsigned AQueue, unsigned AEnc, bool ALimiting, int64_t AFrameLimit);
int SchConnect(Scheduler *ASch, SchNode ASource, SchNode ADestination);

// A muxer stream is initialised; starts the muxer once all its streams are and the
// scheduler runs. Any thread.
int SchMuxStreamReady(Scheduler *ASch, unsigned AMux, unsigned AStream);

// ---- Running (task's thread) ----

int SchStart(Scheduler *ASch);
// Waits up to ATimeoutUs (not at all while paused: then until the pause ends or a stop;
// a pause that ends a single step holds only the sources, so that the run loop still
// reports what the step did) for every muxer to finish. True when all finished or a node
// thread failed. *ATs: the trailing output timestamp in µs (AV_NOPTS_VALUE when unknown).
bool SchWait(Scheduler *ASch, int64_t ATimeoutUs, int64_t *ATs);
// Stops the sources, joins every node thread and returns the first real error of the
// nodes (AVERROR_EOF counts as success). *AFinalTs (when given): trailing output
// timestamp. 0 when the scheduler is not running.
int SchStop(Scheduler *ASch, int64_t *AFinalTs);
// Controlling thread (and the encoder that ends a step, AStepEnd): holds back the sources
// and, unless the pause ends a step, SchWait while paused.
void SchSetPaused(Scheduler *ASch, bool APaused, bool AStepEnd = false);
// Any thread: the µs this scheduler has spent paused so far (pauses that end single steps
// and a pause asked for before the start included), on the monotonic clock.
int64_t SchPausedTime(Scheduler *ASch);
// A demuxer's read-rate wait: sleeps up to AUs, and ends as soon as a pause begins or
// ends, the scheduler stops or the task is stopped (SchWakeSleepers).
void SchPacingSleep(Scheduler *ASch, int64_t AUs);
// Controlling thread, after it has stopped the task: wakes the pacing sleeps and the
// pause waits, which then see the stop.
void SchWakeSleepers(Scheduler *ASch);

// ---- Per-item routines (node threads) ----

// Hands a packet to the destinations of its stream (AVERROR_EOF: all of them are done;
// AVERROR_EXIT: the scheduler stops). A packet with stream index -1 is a flush (no data):
// it goes to the decoders of this demuxer that are not done, and stays the caller's,
// coming back with the largest end timestamp they report in its pts and time base
// (AV_NOPTS_VALUE when none did). A decoder found ended is marked done and ended.
int SchDemuxSend(Scheduler *ASch, unsigned ADemux, AVPacket *APacket, unsigned AFlags);
// The decoder's next packet; AVERROR_EOF at the end. A packet with neither data, side
// data nor a marker in its opaque word (PKT_MARK_*) is a flush. A decoder added with end
// timestamps answers it: it drains, then leaves the end of its last frame (pts +
// duration, or AV_NOPTS_VALUE) in the same packet's pts and time_base before its next
// call here, which hands that timestamp to the waiting demuxer.
int SchDecReceive(Scheduler *ASch, unsigned ADec, AVPacket *APacket);
// Hands a frame to the destinations of that output (AVERROR_EOF: all of them are done).
// Frames without data (FRAME_MARK_EOF, FRAME_MARK_SUB_HEARTBEAT) carry only timing.
int SchDecSend(Scheduler *ASch, unsigned ADec, unsigned AOutput, AVFrame *AFrame);
// *AInput on entry: the input the graph wants next; equal to the input count, the graph
// only asks to run its own sources (AVERROR(EAGAIN), or AVERROR_EOF when stopping).
// Otherwise the next frame of any input, its input number in *AInput; a command frame
// comes with *AInput equal to the input count. AVERROR_EOF once every input and the
// command stream have ended. An input's end arrives as a FRAME_MARK_EOF frame from its
// sender, not as an answer here.
int SchFilterReceive(Scheduler *ASch, unsigned AGraph, unsigned *AInput, AVFrame *AFrame);
// The graph wants no more frames on that input; once it wants none on any input, the
// command stream closes too (SchFilterCommand answers AVERROR_EOF).
void SchFilterReceiveFinish(Scheduler *ASch, unsigned AGraph, unsigned AInput);
// AFrame null: end of that output. AVERROR_EOF: its target is done.
int SchFilterSend(Scheduler *ASch, unsigned AGraph, unsigned AOutput, AVFrame *AFrame);
// Queues a command frame for the graph (any thread) without waiting. Refused, the frame
// stays the caller's: AVERROR(EAGAIN) while the graph's queue is full, AVERROR_EOF once
// the graph wants no input any more, AVERROR(EINVAL) once every input has ended.
int SchFilterCommand(Scheduler *ASch, unsigned AGraph, AVFrame *AFrame);
int SchEncReceive(Scheduler *ASch, unsigned AEnc, AVFrame *AFrame);
// Hands a packet to the encoder's destinations; 0 also when all of them are done (its
// packets are then dropped).
int SchEncSend(Scheduler *ASch, unsigned AEnc, AVPacket *APacket);
// Next packet of any stream of the muxer; its stream_index is the muxer stream (also
// on AVERROR_EOF: that stream ended; -1: all ended).
int SchMuxReceive(Scheduler *ASch, unsigned AMux, AVPacket *APacket);
void SchMuxReceiveFinish(Scheduler *ASch, unsigned AMux, unsigned AStream);
// Hands the timing of APacket (marked PKT_MARK_FIX_SUB_DURATION) to the decoders
// registered with SchAddSubHeartbeat, without waiting: a decoder whose queue is full
// misses it. 0 or an error of copying the timing.
int SchMuxSubHeartbeat(Scheduler *ASch, unsigned AMux, unsigned AStream, const AVPacket *APacket);
