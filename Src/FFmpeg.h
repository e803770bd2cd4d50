// Base of the engine's task object: one instance per task, holding everything one run of
// the engine keeps. So far it carries the I/O interruption: the read and write interrupt
// callbacks that the engine hands to the libraries (AVFormatContext::interrupt_callback,
// avio_open2) when it opens and reads inputs and opens and writes outputs, with the stop
// flag, the time-outs and the stamps they test. The task's other state and run control
// extend this class (TCustomFFmpeg, TFFmpeg).
// Threads: the callbacks run on whichever engine thread performs a blocking library call
// and log through the log worker with the task as sender. FBroken is set by the thread
// that stops the task, the stamps by the engine threads before blocking calls; all five
// interruption fields are atomics and no lock is taken. The task owns nothing here.
#pragma once

#include "FFUtils.h"

#include <atomic>
#include <cstdint>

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
};
