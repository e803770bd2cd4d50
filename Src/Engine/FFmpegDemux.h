// Input files and demuxing: opening an input group of the command line into a
// TInputFile with its streams (options, seeking, per-stream settings) and a demuxer node
// of the task's scheduler; the demuxer thread that reads packets, repairs their
// timestamps, paces reading and hands packets to each stream's consumers; closing an
// input with its statistics.
// Threads: opening, binding and the start-time passes run on the task's parsing thread;
// the demuxer thread is the only writer of its file's demux state while the task runs
// (the rate-emulation switch and the last demuxed timestamps, which the controlling
// thread touches, are atomics); closing runs on the task's thread after the scheduler
// has stopped. The demuxer record owns its streams, their parameter copies, their
// bitstream filters, the format context and, for pipes and FIFOs, the engine's own
// reading context with its descriptor.
#pragma once

#include "FFmpegHeader.h"
#include "FFmpegSched.h"

struct TOptionsContext;
struct TInputFilterOptions;

// Opens input AFilename with the options of o, adds it to ATask.Finput_files and
// registers its demuxer node. 0 or a negative error (messages logged); on failure
// nothing of the input is kept. Inputs that may stall for ever (pipes, FIFOs) are read
// through the engine's own polling reader, so that the read time-out and a stop end a
// read that waits for data. The files of -dump_attachment are written here; an existing
// one is replaced only with -y or when the overwrite question says so (never unasked).
int OpenInputFile(TCustomFFmpeg &ATask, TOptionsContext &o, const char *AFilename);

// Binds a consumer to AIst: for stream copy (ADecode false) ASource becomes the
// demuxer's packet output of that stream. Fails with AVERROR(EINVAL) for a stream the
// user disabled, and with AVERROR(ENOSYS) for decoding while decoding is not available.
int InputStreamUse(TInputStream &AIst, bool ADecode, SchNode &ASource);

// Binds filter-graph input AIfp (of a simple graph when ASimple) to AIst for decoding:
// creates the stream's decoder on first use, fills AOpts (name, trims from the file's
// -ss/-t, frame rate and INPUT_CFR for -r, crop, autorotation, reinit, the sub2video
// canvas, the fallback parameters) and returns the decoder output in ASource.
int InputStreamFilterAdd(TInputStream &AIst, TInputFilter &AIfp, bool ASimple, const TViewSpecifier *AVs,
                         TInputFilterOptions &AOpts, SchNode &ASource);

// The last steps of the top-level parse.
void CorrectInputStartTimes(TCustomFFmpeg &ATask);
int ApplySyncOffsets(TCustomFFmpeg &ATask);

// Switches rate emulation of every input while the task runs: switching on takes the
// time already demuxed off the pacing clock (ATask.FRateEmuCorrection), switching
// off sets each file's pacing reference; then every file's rate-emulation flag and read
// rate (1.0 on, 0.0 off) change. Controlling thread; the demuxer threads read the new
// values atomically.
void SetInputsRateEmu(TCustomFFmpeg &ATask, bool AOn);
