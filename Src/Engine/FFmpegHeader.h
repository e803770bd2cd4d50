// Types shared by the engine's stages: the assertion for broken internal invariants
// (the owners of library packets, frames and codec contexts are FFUtils'), the markers that stages leave in a
// packet's or frame's opaque word, the per-frame side record, the base of the task
// object (its I/O interruption), and the public parts of the input and output records.
//
// Threads: the interruption callbacks run on whichever engine thread performs a
// blocking library call; FBroken is set by the thread that stops the task, the stamps by
// the engine threads before blocking calls; all interruption fields are atomics.
// Ownership: the task owns its files (TInputFilePtr, TOutputFilePtr); a file's stage
// record (demuxer, muxer) owns the file's streams, which the public parts list by plain
// pointer. An input stream's `outputs` and an output stream's `ist` are links, not owners.
// An input stream owns its decoder; an output stream owns its encoder record, codec
// context and simple filter graph; the task owns complex graphs and loopback decoders.
#pragma once

#include "AVCodecStubs.h"
#include "AVFormatStubs.h"
#include "AVUtilStubs.h"
#include "FFLog.h"
#include "FFUtils.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// A broken internal invariant: raises std::logic_error naming the source module and line
// (the pack's assertion, FFUtils.h).
#define ENGINE_ASSERT(cond) PACK_ASSERT(cond)

// The engine's own error code: a decoder whose share of packets that failed to decode
// exceeded -max_error_rate ends with it.
constexpr int ERROR_RATE_EXCEEDED = FFERRTAG('E', 'R', 'E', 'D');

// Markers carried in AVPacket::opaque.
enum : intptr_t {
  PKT_MARK_SUB_HEARTBEAT = 1, // timing-only packet that drives a subtitle decoder's heartbeat
  PKT_MARK_FIX_SUB_DURATION = 2, // timing-only packet that lets a subtitle decoder end its pending subtitle
};

// Markers carried in AVFrame::opaque. A decoded video frame's opaque word may instead
// hold the output mask set by the decoder's buffer allocation.
enum : intptr_t {
  FRAME_MARK_SUB_HEARTBEAT = 1, // frame without data: a subtitle heartbeat (pts and time base)
  FRAME_MARK_EOF = 2,           // frame without data: its input ended at its pts (AV_NOPTS_VALUE: unknown)
  FRAME_MARK_SEND_COMMAND = 3,  // a filter command travelling in the frame's first buffer
};

// ---- Per-frame side record ----

// Processing points of the wall-clock stamps in TFrameData.
enum TLatencyProbe : int {
  LATENCY_PROBE_DEMUX = 0,
  LATENCY_PROBE_DEC_PRE,
  LATENCY_PROBE_DEC_POST,
  LATENCY_PROBE_FILTER_PRE,
  LATENCY_PROBE_FILTER_POST,
  LATENCY_PROBE_ENC_PRE,
  LATENCY_PROBE_ENC_POST,
  LATENCY_PROBE_NB,
};
constexpr int FRAME_DATA_STAMPS = 8;

// Carried by frames and packets in their reference-counted opaque buffer (opaque_ref);
// created by EnsureFrameData (task module). A record reached through a read-only access
// may be shared with other frames or packets and must not be changed.
struct TFrameData {
  uint64_t dec_frame_num;                 // all bits set: unknown
  int64_t dec_pts;                        // AV_NOPTS_VALUE: unknown
  AVRational dec_tb;
  AVRational frame_rate_filter;
  int32_t bits_per_raw_sample;
  int64_t wallclock[FRAME_DATA_STAMPS];   // µs, AV_NOPTS_VALUE when not stamped
  AVCodecParameters *par_enc;             // owned reference, or none
  // The demuxer's DTS estimate in µs of a demuxed packet (AV_NOPTS_VALUE when none);
  // stream copy cuts by it.
  int64_t dts_est;
};

// ---- Base of the task object ----

// One instance per task, holding everything one run of the engine keeps. This base
// carries the I/O interruption: the read and write interrupt callbacks that the engine
// hands to the libraries (AVFormatContext::interrupt_callback, avio_open2), with the stop
// flag, the time-outs and the stamps they test, and the task's log index. The option
// state (TEngineOptions) and run control (TCustomFFmpeg) extend it.
class TBaseFFmpeg : public TObject {
public:
  TBaseFFmpeg();
  virtual ~TBaseFFmpeg() = default;
  TBaseFFmpeg(const TBaseFFmpeg &) = delete;
  TBaseFFmpeg &operator=(const TBaseFFmpeg &) = delete;

  std::string ClassName() const override { return "TBaseFFmpeg"; }

  // Start of the current blocking input (output) operation: now. The time-out counts
  // from the latest stamp.
  void StampRead() { FLastRead = ff::av_gettime_relative(); }
  void StampWrite() { FLastWrite = ff::av_gettime_relative(); }
  // Aborts the pending input (output) operation at its next callback ("canceled").
  void CancelRead() { FLastRead = 0; }
  void CancelWrite() { FLastWrite = 0; }

  // AVIOInterruptCB callbacks, opaque = the task. Non-zero aborts the library call.
  // Read: a stopped task ("reading broken"), or a stamp older than FReadTimeout.
  static int ReadInterruptCallback(void *AOpaque);
  // Write: a stamp older than FWriteTimeout (a stop does not abort writing).
  static int WriteInterruptCallback(void *AOpaque);

  // The task was told to stop.
  std::atomic<bool> FBroken{false};
  // Milliseconds; a read time-out below 1 and a write time-out of 0 or less disable them.
  std::atomic<int32_t> FReadTimeout{30000};
  std::atomic<int32_t> FWriteTimeout{30000};
  // av_gettime_relative() microseconds at the latest stamp; INT64_MAX = no operation
  // pending, 0 = cancel the pending operation.
  std::atomic<int64_t> FLastRead{INT64_MAX};
  std::atomic<int64_t> FLastWrite{INT64_MAX};
  // The callbacks bound to this task, ready to copy into a context or pass to avio_open2.
  const AVIOInterruptCB FReadCallback;
  const AVIOInterruptCB FWriteCallback;
  // The index that the task's log lines carry (its place in the encoder component's
  // list; -1 for a task outside any list). Every thread of the task tags its lines with
  // it (SetThreadLogTask).
  std::atomic<int32_t> FLogTaskIndex{-1};
  // The task's own log level (its -loglevel / -v, library scale), which filters the lines
  // of its threads (SetThreadLogLevel); ThreadLogLevelUnset: the logger's level.
  std::atomic<int32_t> FLogLevel{ThreadLogLevelUnset};
};

// ---- Records of the transcoding stages ----

class TCustomFFmpeg;
struct TInputStream;
struct TOutputStream;
struct TDecoder;       // FFmpegDec.h
struct TEncoder;       // FFmpegEnc.h
struct TFilterGraph;   // FFmpegFilter.h
struct TInputFilter;
struct TOutputFilter;

// Releases of the stage records; each stage defines its own.
struct TDecoderFree {
  void operator()(TDecoder *ADec) const;
};
struct TEncoderFree {
  void operator()(TEncoder *AEnc) const;
};
struct TFilterGraphFree {
  void operator()(TFilterGraph *AGraph) const;
};
using TDecoderPtr = std::unique_ptr<TDecoder, TDecoderFree>;
using TEncoderPtr = std::unique_ptr<TEncoder, TEncoderFree>;
using TFilterGraphPtr = std::unique_ptr<TFilterGraph, TFilterGraphFree>;


// Hardware acceleration asked for a decoder (-hwaccel).
enum THWAccelID : int32_t { HWACCEL_NONE = 0, HWACCEL_AUTO, HWACCEL_GENERIC };

// View of a multi-view video stream selected by a -map view specifier.
enum TViewSpecifierType : int32_t {
  VIEW_SPECIFIER_TYPE_NONE = 0,
  VIEW_SPECIFIER_TYPE_IDX = 1, // vidx:n
  VIEW_SPECIFIER_TYPE_ID = 2,  // view:n
  VIEW_SPECIFIER_TYPE_POS = 3, // vpos:left, vpos:right
  VIEW_SPECIFIER_TYPE_ALL = 4, // view:all
};
enum : uint32_t { VIEW_POS_LEFT = 1, VIEW_POS_RIGHT = 2 };

struct TViewSpecifier {
  TViewSpecifierType type = VIEW_SPECIFIER_TYPE_NONE;
  uint32_t val = 0;
};

// Forced keyframes of an encoded video stream (-force_key_frames): parsed by output
// setup, applied by the encoder thread, which alone touches it while the task runs.
enum TKeyframeForceType : int32_t { KF_FORCE_NONE = 0, KF_FORCE_SOURCE = 1 };
struct TExprFree {
  void operator()(AVExpr *AExpr) const { ff::av_expr_free(AExpr); }
};
struct TKeyframeForceCtx {
  int32_t type_ = KF_FORCE_NONE;
  int64_t ref_pts = AV_NOPTS_VALUE;
  std::vector<int64_t> pts;               // forced times in µs, sorted
  size_t index = 0;                       // next entry of pts
  std::unique_ptr<AVExpr, TExprFree> pexpr;
  double expr_const_values[5] = {0, 0, 0, 0, 0}; // n, n_forced, prev_forced_n, prev_forced_t, t
  int32_t dropped_keyframe = 0;
};

// One directive of a statistics line format (-stats_enc_pre_fmt and the like).
enum TEncStatsType : int32_t {
  ENC_STATS_LITERAL = 0,
  ENC_STATS_FILE_IDX,
  ENC_STATS_STREAM_IDX,
  ENC_STATS_FRAME_NUM,
  ENC_STATS_FRAME_NUM_IN,
  ENC_STATS_TIMEBASE,
  ENC_STATS_TIMEBASE_IN,
  ENC_STATS_PTS,
  ENC_STATS_PTS_TIME,
  ENC_STATS_PTS_IN,
  ENC_STATS_PTS_TIME_IN,
  ENC_STATS_DTS,
  ENC_STATS_DTS_TIME,
  ENC_STATS_SAMPLE_NUM,
  ENC_STATS_NB_SAMPLES,
  ENC_STATS_PKT_SIZE,
  ENC_STATS_BITRATE,
  ENC_STATS_AVG_BITRATE,
  ENC_STATS_KEYFRAME,
};
struct TEncStatsComponent {
  TEncStatsType type_ = ENC_STATS_LITERAL;
  std::string str;
};
// An open statistics file. Several streams naming one file share it (the task owns the
// list, FFmpegEnc.h); every line is written whole under its lock.
struct TEncStatsFile;
struct TEncStats {
  std::vector<TEncStatsComponent> components;
  TEncStatsFile *io = nullptr;            // not owned; none = no statistics
};

// ---- Input and output records (public parts) ----

// One opened input. Starts with its log class, so it is a log context ("in#%d/<demuxer>").
// The demuxing stage derives its record from it and owns the streams.
struct TInputFile {
  const AVClass *class_ = nullptr;
  TCustomFFmpeg *task = nullptr;
  int32_t index = 0;
  AVFormatContext *ctx = nullptr;
  int64_t input_ts_offset = 0;               // µs, -itsoffset
  int32_t input_sync_ref = -1;               // -isync
  int64_t start_time_effective = 0;          // µs, after correction
  int64_t ts_offset = 0;                     // µs, added to every timestamp
  int64_t start_time = AV_NOPTS_VALUE;       // µs, -ss
  int64_t recording_time = INT64_MAX;        // µs, -t / -to
  std::vector<TInputStream *> streams;
};

// One stream of an input ("%cist#%d:%d/%s").
struct TInputStream {
  const AVClass *class_ = nullptr;
  TInputFile *file_ = nullptr;
  int32_t index = 0;
  AVStream *st = nullptr;
  int32_t user_set_discard = 0;              // AVDISCARD_ALL for -vn/-an/-sn/-dn or -discard
  AVCodecParameters *par = nullptr;          // copy of the stream's parameters, owned by the stage
  AVRational framerate{0, 1};                // -r on input
  int32_t top_field_first = -1;              // -top
  int32_t fix_sub_duration = 0;              // -fix_sub_duration
  std::vector<TOutputStream *> outputs;      // output streams fed by this stream
  // Decoding: the stream's decoder (created on first use for decoding, owned here) and
  // the decoder chosen for it; the filter-graph inputs it feeds (links).
  TDecoderPtr decoder;
  const AVCodec *avdec = nullptr;
  std::vector<TInputFilter *> filters;
};

// One opened output ("out#%d/<muxer>"). The muxing stage derives its record from it and
// owns the streams.
struct TOutputFile {
  const AVClass *class_ = nullptr;
  TCustomFFmpeg *task = nullptr;
  int32_t index = 0;
  AVFormatContext *ctx = nullptr;            // owned by the muxer record
  std::string url;
  std::vector<TOutputStream *> streams;
  int64_t recording_time = INT64_MAX;        // µs, -t / -to
  int64_t start_time = AV_NOPTS_VALUE;       // µs, -ss
  int32_t bitexact = 0;
  // Bytes written so far (-1 when unknown); updated by the muxer thread, read by the
  // progress report.
  std::atomic<int64_t> filesize{-1};
};

// One stream of an output ("%cost#%d:%d/<encoder>" or ".../copy").
struct TOutputStream {
  const AVClass *class_ = nullptr;
  AVMediaType type_ = AVMEDIA_TYPE_UNKNOWN;
  TOutputFile *file_ = nullptr;
  int32_t index = 0;
  AVCodecParameters *par_in = nullptr;       // parameters entering the muxer (stream copy), owned by the stage
  TInputStream *ist = nullptr;               // source input stream, or none
  AVStream *st = nullptr;
  AVRational frame_rate{0, 1};
  AVRational max_frame_rate{0, 1};
  int32_t bitexact = 0;
  std::string attachment_filename;
  // Written by the muxer thread, read by the progress report.
  std::atomic<uint64_t> packets_written{0};

  // ---- Encoding (none of it for stream copy) ----
  // The encoder record and the codec context, configured by output setup with the
  // user's options and opened by the encoder from its first frame; owned here.
  TEncoderPtr enc;
  TCodecContextPtr enc_ctx;
  int32_t force_fps = 0;                     // -force_fps
  int32_t top_field_first = -1;              // -top; -1 not forced
  int32_t bits_per_raw_sample = 0;           // -bits_per_raw_sample
  // The encoder's -threads value, or empty: the encoder then takes the task's share when
  // it opens (the share is set when the task starts, after the parse).
  std::string threads;
  AVRational frame_aspect_ratio{0, 1};       // -aspect
  TKeyframeForceCtx kf;
  std::string logfile_prefix;                // -passlogfile
  // Pass-1 log: opened by output setup, written by the encoder thread, closed by the
  // muxing stage when the output is released.
  FILE *logfile2pass = nullptr;
  // Its simple filter graph (owned), or the complex graph's output that feeds it (link).
  TFilterGraphPtr fg_simple;
  TOutputFilter *filter = nullptr;
  // Written by the encoder thread, read by the progress report and the statistics.
  std::atomic<uint64_t> frames_encoded{0};
  std::atomic<uint64_t> samples_encoded{0};
  std::atomic<int32_t> quality{0};           // of the last packet, lambda units
  TEncStats enc_stats_pre;
  TEncStats enc_stats_post;
  int32_t fix_sub_duration_heartbeat = 0;
};

// Release of a file and its stage record: closes the input (statistics when reading
// started) / frees the output (the trailer is written by the run's end phase). Defined
// by the demuxing and muxing stages.
struct TInputFileClose {
  void operator()(TInputFile *AFile) const;
};
struct TOutputFileFree {
  void operator()(TOutputFile *AFile) const;
};
using TInputFilePtr = std::unique_ptr<TInputFile, TInputFileClose>;
using TOutputFilePtr = std::unique_ptr<TOutputFile, TOutputFileFree>;
