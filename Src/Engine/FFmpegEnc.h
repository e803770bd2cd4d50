// Encoding: one encoder per encoded output stream, on a scheduler thread of its own. It
// receives filtered frames (or decoded subtitles), opens the codec from the parameters
// of the first frame, applies the per-frame rules (recording time, forced keyframes,
// field order, audio channel checks), ends a single step after each video frame,
// encodes, and sends the packets to the muxer; it also writes the per-frame and
// per-packet statistics files (-stats_enc_pre, -stats_enc_post, -vstats) and the
// two-pass log.
//
// Threads: EncoderAlloc and EncStatsInit run on the task's parsing thread. EncoderOpen
// runs on the thread that delivers the first frame (through the scheduler) before the
// encoder thread reads the codec context (subtitle encoders open on their own thread);
// afterwards the encoder thread alone touches the codec context, the keyframe state and
// the stream's encoding state. The counters the progress report reads are atomics. A
// statistics file shared by several streams has one lock, held while one line is
// written; the -vstats file likewise (the task's Fvstats_lock). EncStatsWritePacket
// runs on the muxer thread.
// Ownership: the output stream owns its encoder record and codec context; the task owns
// the statistics files (TEncStatsFiles) and the -vstats file. The pass-1 log
// (TOutputStream::logfile2pass) is opened by output setup, only written here (encoder
// thread), and closed by the muxing stage when it releases the stream, after the
// encoder thread has ended; the encoder record's release does not touch it.
//
// Subtitles reach the encoder as frames whose first buffer holds an AVSubtitle (the
// decoder's answer, owned by that buffer).
#pragma once

#include "FFmpegHeader.h"
#include "FFmpegSched.h"
#include "FormatConvert.h"
#include "ThreadAnnotations.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct TEncoder {
  std::atomic<uint64_t> data_size{0};        // bytes of all packets produced
  std::atomic<uint64_t> packets_encoded{0};
  std::atomic<int32_t> opened{0};
  int32_t attach_par = 0;                    // a loopback decoder wants the parameters on the first packet
  Scheduler *sch = nullptr;
  unsigned sch_idx = 0;                      // encoder node
  uint64_t step_taken = 0;                   // encoder thread: the task's Step calls it has used up
  // The encoder thread's name, made at setup: the codec context is not the thread's to
  // read when it starts, as a filter thread may be opening it (and a failed open clears
  // its codec).
  std::string thread_name;
  std::unique_ptr<TFormatConverter> hook_conv; // encoder thread: the output hooks' and previews', made on first use
};

// One open statistics file; lines are written whole under its lock.
struct TEncStatsFile {
  std::string name;
  TMutex lock;
  AVIOContext *io PT_GUARDED_BY(lock) = nullptr; // owned
  ~TEncStatsFile() { ff::avio_closep(&io); }
};
// The task's statistics files, looked up by name so that streams naming one file share it.
struct TEncStatsFiles {
  TMutex lock; // while streams are set up
  std::vector<std::unique_ptr<TEncStatsFile>> files GUARDED_BY(lock);
};

// Creates AOst's encoder record and registers its node (thread EncoderThread, open
// callback EncoderOpen for audio and video). AOst.type_ must be set. 0 or a negative
// error.
int EncoderAlloc(TCustomFFmpeg &ATask, Scheduler *ASch, TOutputStream &AOst);
// Opens AOst's codec from the first frame (none for subtitles). Frame size in samples
// (0: any) or a negative error. A second call does nothing and returns 0.
int EncoderOpen(TOutputStream &AOst, const AVFrame *AFrame);
// Loopback mode for -dec: the first packet carries the codec parameters. The encoder's
// scheduler index.
int EncoderLoopback(TEncoder &AEnc);
// The encoder thread body (AArg = the output stream).
int EncoderThread(void *AArg);
// Parses a statistics line format into AStats and opens (or shares) the file AFileName.
// APre: a pre-encoding format. 0 or a negative error.
int EncStatsInit(TOutputStream &AOst, TEncStats &AStats, bool APre, const char *AFileName, const char *AFormat);
// Writes one statistics line for a packet (the muxer's -stats_mux_pre).
void EncStatsWritePacket(TOutputStream &AOst, TEncStats &AStats, const AVPacket *APkt, uint64_t ANumber);

// ---- Per-frame rules (encoder thread) ----

// True when a frame at APts (in ATimeBase) lies at or past the output's recording time.
bool CheckRecordingTime(const TOutputStream &AOst, int64_t APts, AVRational ATimeBase);
// The picture type AFrame must be encoded as under AKf: AV_PICTURE_TYPE_I when a
// keyframe is forced (list entry reached, expression true, or a source keyframe), else
// AV_PICTURE_TYPE_NONE. ALogCtx names the stream in the trace and debug lines.
AVPictureType ForcedKeyframeApply(TKeyframeForceCtx &AKf, void *ALogCtx, const AVFrame &AFrame);
// Reads the quality (and PSNR) of a video packet into AOst.quality; with AWrite, also
// appends the -vstats line for it. 0 or a negative error (the file cannot be opened).
int UpdateVideoStats(TOutputStream &AOst, const AVPacket &APkt, bool AWrite);
