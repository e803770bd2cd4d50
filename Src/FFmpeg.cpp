/*
 * Implements the task's library interrupt callbacks. Each one compares the microsecond stamp set
 * before a blocking call with the current relative time and the millisecond time-out. A non-zero
 * result aborts the call and is logged with the task as sender.
 */
#include "FFmpeg.h"

#include "FFLog.h"

namespace {

// True when the operation stamped at ALastStamp has run longer than ATimeoutMs.
bool Expired(int64_t ALastStamp, int32_t ATimeoutMs) {
  // Example: a stamp of 5,000,000 and a time-out of 30000 expire once the clock passes 35,000,000.
  // The multiply is done in 64 bits.
  return ff::av_gettime_relative() - ALastStamp > int64_t(ATimeoutMs) * 1000;
}

} // namespace

TBaseFFmpeg::TBaseFFmpeg()
    : FReadCallback{&TBaseFFmpeg::ReadInterruptCallback, this},
      FWriteCallback{&TBaseFFmpeg::WriteInterruptCallback, this} {}

int TBaseFFmpeg::ReadInterruptCallback(void *AOpaque) {
  auto *task = static_cast<TBaseFFmpeg *>(AOpaque);
  // Tested first, so a stop aborts even with no operation pending or with the time-out disabled.
  if (task->FBroken) {
    FFLogWorker().Log(task, llInfo, "reading broken");
    return 1;
  }
  // Each atomic is loaded once, so the test and the log message agree even if another thread
  // re-stamps meanwhile.
  int64_t last = task->FLastRead;
  int32_t timeout = task->FReadTimeout;
  if (last == INT64_MAX || timeout < 1 || !Expired(last, timeout))
    return 0;
  FFLogWorker().Log(task, llInfo, last != 0 ? "connecting/reading timeout" : "connecting/reading canceled");
  return 1;
}

int TBaseFFmpeg::WriteInterruptCallback(void *AOpaque) {
  auto *task = static_cast<TBaseFFmpeg *>(AOpaque);
  int64_t last = task->FLastWrite;
  int32_t timeout = task->FWriteTimeout;
  if (last == INT64_MAX || timeout <= 0 || !Expired(last, timeout))
    return 0;
  FFLogWorker().Log(task, llInfo, last != 0 ? "connecting/writing timeout" : "connecting/writing canceled");
  return 1;
}
