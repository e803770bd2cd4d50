// Muxing: the muxer thread of each output file (stream-copy cut rules, output bitstream
// filters, timestamp fixing, the output sync queue, interleaved writing), the header
// once every stream is ready, the SDP, and the trailer with the per-file statistics;
// also the muxer and mux-stream records that output setup (FFmpegMuxInit) fills.
//
// Threads: output setup builds the records on the task's parsing thread. An encoded
// stream is readied (OfStreamInit) by the thread that opens its encoder, before it
// tells the scheduler; the header callback runs on the thread that makes the last
// stream ready or starts the scheduler; the muxer thread is then the only writer of the
// per-packet state (stream-copy state, last DTS, byte counters, the sync queue, the
// -stats_mux_pre lines). The file is opened on the task's thread when the run starts,
// before the scheduler. TOutputFile::filesize and TOutputStream::packets_written are
// atomics read by the progress report. The trailer and the release run on the task's
// thread after the scheduler has stopped. An output whose reader goes away (EPIPE) ends
// alone: its muxer thread ends as at -fs, and the trailer reports the error.
// Ownership: the task owns each TMuxer through its TOutputFilePtr; a TMuxer owns its
// streams, the format context with its I/O, the muxer options and the sync queue; a
// TMuxStream owns its parameters (par_in) and bitstream filter chain, and its release
// closes the stream's pass-1 log.
#pragma once

#include "CmdUtils.h"
#include "FFmpegHeader.h"
#include "SyncQueue.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct TCodecParametersFree {
  void operator()(AVCodecParameters *APar) const { ff::avcodec_parameters_free(&APar); }
};
struct TBSFFree {
  void operator()(AVBSFContext *ABsf) const { ff::av_bsf_free(&ABsf); }
};
using TCodecParametersPtr = std::unique_ptr<AVCodecParameters, TCodecParametersFree>;
using TBSFPtr = std::unique_ptr<AVBSFContext, TBSFFree>;

// One output stream with its muxing state. Its log name ("%cost#%d:%d/<encoder>" or
// ".../copy") is the item name of class_.
struct TMuxStream : TOutputStream {
  std::string log_name;
  TCodecParametersPtr par_in_owner;           // par_in
  int32_t sch_idx = -1;                       // scheduler stream; -1 for attachments
  int32_t sch_idx_src = -1;                   // decoder feeding an encoded subtitle stream, or -1
  // Output setup of an encoded stream (parsing thread).
  int32_t vsync_method = -1;                  // resolved -fps_mode (video)
  bool keep_pix_fmt = false;                  // -pix_fmt +...: no format conversion
  int32_t autoscale = 1;                      // -autoscale
  AVRational enc_time_base{0, 0};             // -enc_time_base; {-1,0} demux, {-2,0} filter
  std::string apad;                           // -apad arguments
  bool ts_drop = false;                       // -fps_mode drop: timestamps are cleared
  TEncStats stats;                            // -stats_mux_pre, written by the muxer thread
  TBSFPtr bsf_ctx;                            // -bsf chain, or none
  TAVPacketPtr bsf_pkt;
  int32_t max_muxing_queue_size = 128;
  int32_t muxing_queue_data_threshold = 50 * 1024 * 1024;
  int32_t copy_initial_nonkeyframes = 0;      // -copyinkf
  int32_t copy_prior_start = -1;              // -copypriorss; -1 automatic
  int64_t ts_copy_start = 0;                  // µs
  int64_t max_frames = INT64_MAX;             // -frames
  bool codec_tag_user = false;                // -tag given
  int32_t sq_idx_mux = -1;                    // stream of the muxer's sync queue, or -1
  // Muxer thread only (read after the thread has ended).
  bool streamcopy_started = false;
  bool finished = false;                      // the stream takes no more packets
  int64_t last_mux_dts = AV_NOPTS_VALUE;
  int64_t ts_rescale_delta_last = AV_NOPTS_VALUE;
  uint64_t data_size_mux = 0;                 // bytes muxed
};

// One output file with its muxing state. Its log name ("out#%d/<muxer>") is the item
// name of class_.
struct TMuxer : TOutputFile {
  std::string log_name;
  std::vector<std::unique_ptr<TMuxStream>> mux_streams; // same order as streams
  std::vector<TMuxStream *> sch_streams;                // by scheduler stream index
  int32_t sch_idx = -1;
  TAVDict opts;                                         // muxer options (the group's format options)
  int64_t limit_filesize = INT64_MAX;                   // -fs
  TSyncQueuePtr sq_mux;                                 // -shortest / frame limits
  TAVPacketPtr sq_pkt;
  std::vector<TMuxStream *> sq_streams;                 // by sync-queue stream index
  bool done = false;                                    // muxer thread: the file takes no more packets
  // Muxer thread (read after it has ended): the reader of the output went away (a closed
  // pipe, AVERROR(EPIPE)). That output ends there without its trailer and fails the task
  // at its end; the task's other outputs go on to their end.
  int write_error = 0;
  // The header was written (any thread, see above); the trailer was written (task's thread).
  std::atomic<bool> header_written{false};
  bool trailer_written = false;
  // This task created the file at url: nothing was there (not even a link) before it
  // opened it, and a regular file after; the bytes it wrote there, counted when the file
  // is closed (task's thread).
  bool file_created = false;
  int64_t bytes_out = 0;
  // The opened file's identity while it is listed among the process's open outputs.
  bool file_held = false;
  uint64_t file_dev = 0, file_ino = 0;
};

// The output files that tasks of this process hold open for writing, by file identity
// (any thread; one lock of their own). Several tasks may name the same file (the same
// output added twice): one that gives up an incomplete file removes it only when it is
// the last holder, so it never removes the file another task is writing.
// HoldOutputFile lists the file at APath (just opened by AMux); ReleaseOutputFile takes
// it off the list and says whether AMux was the last holder and APath is still that file.
void HoldOutputFile(TMuxer &AMux, const char *APath);
bool ReleaseOutputFile(TMuxer &AMux, const char *APath);

// Opens the file of AFile for writing when the task starts (formats that write through
// a file; -n also refuses a file that appeared since the task was parsed). 0 or a
// negative error ("Error opening output ..." logged). Task's thread.
int OfOpenFile(TOutputFile &AFile);

// Scheduler callbacks of a muxer (AArg = the TMuxer): the muxer thread, and the header
// once every stream is ready.
int MuxerThread(void *AArg);
int MuxerInit(void *AArg);

// Readies an encoded stream for muxing once its encoder is open (called by the encoder
// from EncoderOpen): its parameters, time base and bitstream filters; the header follows
// once every stream of the file is ready. 0 or a negative error.
int OfStreamInit(TOutputFile &AFile, TOutputStream &AOst);

// Writes the trailer of AFile, closes its I/O and logs the statistics. 0 or the first
// error (AVERROR_EOF does not count as one); the write error that ended the output early.
int OfWriteTrailer(TOutputFile &AFile);

// The scheduler's SDP writer: the description of the task's "rtp" outputs, logged or
// written to AFileName.
int WriteSDP(TBaseFFmpeg *ATask, const char *AFileName);
