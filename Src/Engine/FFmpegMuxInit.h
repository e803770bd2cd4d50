// Output files and streams setup: turns an output group of the command line into a
// muxer with its output streams (mapping, including the outputs of complex filter
// graphs; stream copy; for encoded streams the encoder with its codec context and
// options, the simple filter graph or the complex graph output that feeds it, the
// two-pass log and forced keyframes; metadata, chapters, programs, dispositions,
// attachments, the sync queues ahead of the encoders and in the muxer), checks that the
// file may be written (the overwrite rule; the file itself is opened when the task
// starts, OfOpenFile) and registers the muxer, its streams and their encoders with the
// task's scheduler.
// Threads: everything here runs on the task's parsing thread; the nodes registered here
// run later on scheduler threads. The muxer record (FFmpegMux.h) owns the streams, and a
// stream its encoder record, codec context, simple graph and pass-1 log; the task owns
// the muxer once the opening succeeded, and a failed opening frees it again.
#pragma once

#include "FFmpegHeader.h"

struct TOptionsContext;

// Opens output AFilename with the options of o and adds it to ATask.Foutput_files.
// 0 or a negative error (messages logged).
int OpenOutputFile(TCustomFFmpeg &ATask, TOptionsContext &o, const char *AFilename);
