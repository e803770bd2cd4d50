// Output files and streams setup: turns an output group of the command line into a
// muxer with its output streams (mapping, stream copy, metadata, chapters, programs,
// dispositions, attachments, sync queues), opens the file for writing and registers the
// muxer and its streams with the task's scheduler.
// Threads: everything here runs on the task's parsing thread; the nodes registered here
// run later on scheduler threads. The muxer record (FFmpegMux.h) owns the streams; the
// task owns the muxer once the opening succeeded, and a failed opening frees it again
// (which removes a file it created).
#pragma once

#include "FFmpegHeader.h"

struct TOptionsContext;

// Opens output AFilename with the options of o and adds it to ATask.Foutput_files.
// 0 or a negative error (messages logged).
int OpenOutputFile(TCustomFFmpeg &ATask, TOptionsContext &o, const char *AFilename);
