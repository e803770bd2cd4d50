// Muxing: the muxer thread of each output file (stream-copy cut rules, output bitstream
// filters, timestamp fixing, the output sync queue, interleaved writing), the header
// once every stream is ready, the SDP, and the trailer with the per-file statistics.
// Threads: the muxer thread and the header callback run on scheduler threads; the
// trailer and the release run on the task's thread after the scheduler has stopped. The
// muxer record owns its streams, bitstream filters and the format context.
#pragma once

#include "FFmpegHeader.h"

// Writes the trailer of AFile, closes its I/O and logs the statistics. 0 or the first
// error (AVERROR_EOF does not count as one).
int OfWriteTrailer(TOutputFile &AFile);

// The scheduler's SDP writer: the description of the task's "rtp" outputs, logged or
// written to AFileName.
int WriteSDP(TBaseFFmpeg *ATask, const char *AFileName);
