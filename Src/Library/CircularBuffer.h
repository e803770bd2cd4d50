// A thread-safe byte ring that carries the preview sound from a task's encoder thread
// (the writer) to the audio player's refill thread (the reader).
// Threads: any number of threads may call any method; every state change happens under
// FLock, and a writer waiting for space or a reader waiting for data waits on a condition
// variable, which releases FLock while it waits. Terminate (and the destructor) return
// only once every thread they released has left its wait, so the owner may destroy the
// ring right after Terminate as long as no new call comes. The ring owns its memory;
// callers own the buffers they pass in.
#pragma once

#include "ThreadAnnotations.h"

#include <cstdint>
#include <vector>

class TCircularBuffer {
public:
  static constexpr int DefaultCapacity = 1048576;
  static constexpr int CapacityGranule = 8192;
  static constexpr int DefaultAutoGrowMax = 16777216;

  explicit TCircularBuffer(int ACapacity = DefaultCapacity);
  TCircularBuffer(const TCircularBuffer &) = delete;
  TCircularBuffer &operator=(const TCircularBuffer &) = delete;
  // Releases waiting threads first, as Terminate does; the owner ensures no new call comes.
  ~TCircularBuffer();

  // Writes all ACount bytes or nothing: ACount once written, 0 when the ring is full and
  // waiting for space is off, -1 once terminated. A count that can never fit (at least
  // the capacity) grows the ring even when auto-grow is off, so a writer cannot wait
  // forever.
  int Write(const void *ABuffer, int ACount);
  // Reads up to ACount bytes: the count read, 0 when empty and waiting for data is off,
  // -1 once terminated or when empty after EndWriting.
  int Read(void *ABuffer, int ACount);
  // Drops up to ACount buffered bytes from the read end: the count dropped, -1 once
  // terminated.
  int Discard(int ACount);

  int DataSize();
  // Capacity - used - 1: the ring holds at most capacity - 1 bytes.
  int SpaceSize();
  bool IsEmpty();
  bool IsFull();
  int Capacity();
  // Rounded up to a multiple of 8192, and never below what is buffered; the contents
  // keep their order.
  void SetCapacity(int ACapacity);
  int64_t WriteCount();
  int64_t ReadCount();

  // Empties the ring, clears end-of-writing and terminated, and wakes waiting writers.
  void Reset();
  // No more data will come: a reader that finds the ring empty gets -1 at once.
  void EndWriting();
  // Every waiting and later Read, Write and Discard returns -1 until Reset. Returns once
  // the waiting ones have left their wait.
  void Terminate();

  bool AutoGrow();
  void SetAutoGrow(bool AValue);
  int AutoGrowMax();
  void SetAutoGrowMax(int AValue);
  bool WaitForData();
  void SetWaitForData(bool AValue);
  bool WaitForSpace();
  void SetWaitForSpace(bool AValue);

private:
  int DataSizeLocked() const REQUIRES(FLock);
  int SpaceSizeLocked() const REQUIRES(FLock) { return FCapacity - DataSizeLocked() - 1; }
  // Moves the contents to a new block of ANewCapacity bytes, in order from offset 0.
  void ReallocLocked(int ANewCapacity) REQUIRES(FLock);
  void GrowLocked(int ACount) REQUIRES(FLock);
  // Waits on ACond (FLock held through AGuard), counted in FWaiting for Terminate.
  void WaitLocked(TCondition &ACond, TLock &AGuard) REQUIRES(FLock);

  TMutex FLock;
  TCondition FDataCond;  // data arrived, end of writing, or terminated
  TCondition FSpaceCond; // space freed, capacity changed, or terminated
  TCondition FLeftCond;  // the last waiter left its wait after Terminate
  int FWaiting GUARDED_BY(FLock) = 0; // threads inside a wait of Read or Write
  std::vector<uint8_t> FMemory GUARDED_BY(FLock);
  int FCapacity GUARDED_BY(FLock) = 0;
  int FHead GUARDED_BY(FLock) = 0; // read position
  int FTail GUARDED_BY(FLock) = 0; // write position
  int64_t FWriteCount GUARDED_BY(FLock) = 0;
  int64_t FReadCount GUARDED_BY(FLock) = 0;
  bool FAutoGrow GUARDED_BY(FLock) = true;
  int FAutoGrowMax GUARDED_BY(FLock) = DefaultAutoGrowMax;
  bool FWaitForData GUARDED_BY(FLock) = true;
  bool FWaitForSpace GUARDED_BY(FLock) = true;
  bool FEndOfWriting GUARDED_BY(FLock) = false;
  bool FTerminated GUARDED_BY(FLock) = false;
};
