/*
 * Keeps bytes in FMemory between read position FHead and write position FTail, with one byte
 * always left unused so that equal positions mean empty. Write and Read copy in at most two pieces
 * around the wrap and wake each other through FSpaceCond and FDataCond. A write that does not fit
 * grows the block, returns 0 or waits. WaitLocked counts the waiting threads so Terminate can
 * block until all of them have left.
 */
#include "CircularBuffer.h"

#include <algorithm>
#include <cstring>

namespace {
// The largest ring; a write that would need more fails like a terminated ring.
constexpr int64_t MaxCapacity = int64_t(1) << 30;

// Rounds up to a multiple of 8192 with 8192 as the floor: 1 and 8192 give 8192, 8193 gives 16384,
// and zero or negative input gives 8192.
int64_t RoundUpToGranule(int64_t AValue) {
  const int64_t g = TCircularBuffer::CapacityGranule;
  return std::max<int64_t>(g, (AValue + g - 1) / g * g);
}
} // namespace

TCircularBuffer::TCircularBuffer(int ACapacity) {
  FCapacity = int(std::min(RoundUpToGranule(ACapacity), MaxCapacity));
  FMemory.resize(FCapacity);
}

TCircularBuffer::~TCircularBuffer() { Terminate(); }

// Handles the wrapped case: capacity 8192 with head 8000 and tail 100 gives 8192 - 8000 + 100 =
// 292 bytes.
int TCircularBuffer::DataSizeLocked() const { return FTail >= FHead ? FTail - FHead : FCapacity - FHead + FTail; }

void TCircularBuffer::ReallocLocked(int ANewCapacity) {
  std::vector<uint8_t> memory(ANewCapacity);
  const int size = DataSizeLocked();
  // The first piece runs from the head to the block's end and the rest from offset 0; callers pass
  // a capacity above the buffered size.
  const int first = std::min(size, FCapacity - FHead);
  memcpy(memory.data(), FMemory.data() + FHead, first);
  memcpy(memory.data() + first, FMemory.data(), size - first);
  FMemory.swap(memory);
  FCapacity = ANewCapacity;
  FHead = 0;
  FTail = size;
  FSpaceCond.notify_all();
}

// Adds growth steps (a quarter of the running value above 64, 16 from 9 to 64, 4 below
// 9) until one step is larger than the missing space.
void TCircularBuffer::GrowLocked(int ACount) {
  const int64_t missing = int64_t(ACount) - SpaceSizeLocked();
  int64_t capacity = FCapacity, step;
  do {
    // Example: capacity 8192 missing 1000 bytes takes one step of 2048, which already exceeds
    // 1000, giving 10240, which rounds up to 16384.
    step = capacity > 64 ? capacity / 4 : capacity > 8 ? 16 : 4;
    capacity += step;
  } while (step <= missing);
  ReallocLocked(int(std::min(RoundUpToGranule(capacity), MaxCapacity)));
}

void TCircularBuffer::WaitLocked(TCondition &ACond, TLock &AGuard) {
  FWaiting++;
  ACond.wait(AGuard);
  // Only the last thread to leave after Terminate signals FLeftCond, so Terminate wakes once
  // FWaiting reaches 0.
  if (--FWaiting == 0 && FTerminated)
    FLeftCond.notify_all();
}

int TCircularBuffer::Write(const void *ABuffer, int ACount) {
  if (ACount < 0)
    return -1;
  TLock g(FLock);
  while (!FTerminated) {
    if (SpaceSizeLocked() < ACount) {
      // ACount at or above the capacity can never fit, since the ring holds at most capacity - 1
      // bytes, so it grows even with auto-grow off.
      const bool mayGrow = (FAutoGrow && FCapacity < FAutoGrowMax) || ACount >= FCapacity;
      if (mayGrow) {
        // Returns -1 before any growth when the buffered bytes plus this write would reach 1 <<
        // 30.
        if (int64_t(DataSizeLocked()) + ACount >= MaxCapacity)
          return -1;
        GrowLocked(ACount);
      } else if (!FWaitForSpace) {
        return 0;
      } else {
        WaitLocked(FSpaceCond, g);
        continue;
      }
    }
    const auto *src = static_cast<const uint8_t *>(ABuffer);
    // Example: capacity 8192, tail 8000, 500 bytes: 192 go to the end, 308 to offset 0, and the
    // tail becomes 8500 % 8192 = 308.
    const int first = std::min(ACount, FCapacity - FTail);
    memcpy(FMemory.data() + FTail, src, first);
    memcpy(FMemory.data(), src + first, ACount - first);
    FTail = (FTail + ACount) % FCapacity;
    FWriteCount += ACount;
    FDataCond.notify_all();
    return ACount;
  }
  return -1;
}

int TCircularBuffer::Read(void *ABuffer, int ACount) {
  TLock g(FLock);
  while (!FTerminated) {
    const int size = DataSizeLocked();
    if (size == 0) {
      if (FEndOfWriting)
        return -1;
      if (!FWaitForData)
        return 0;
      WaitLocked(FDataCond, g);
      continue;
    }
    const int n = std::clamp(ACount, 0, size);
    auto *dst = static_cast<uint8_t *>(ABuffer);
    const int first = std::min(n, FCapacity - FHead);
    memcpy(dst, FMemory.data() + FHead, first);
    memcpy(dst + first, FMemory.data(), n - first);
    FHead = (FHead + n) % FCapacity;
    FReadCount += n;
    FSpaceCond.notify_all();
    return n;
  }
  // Reached once Terminate has run, even when data is still buffered.
  return -1;
}

int TCircularBuffer::Discard(int ACount) {
  TLock g(FLock);
  if (FTerminated)
    return -1;
  const int n = std::clamp(ACount, 0, DataSizeLocked());
  FHead = (FHead + n) % FCapacity;
  FSpaceCond.notify_all();
  return n;
}

int TCircularBuffer::DataSize() {
  TLock g(FLock);
  return DataSizeLocked();
}

int TCircularBuffer::SpaceSize() {
  TLock g(FLock);
  return SpaceSizeLocked();
}

bool TCircularBuffer::IsEmpty() {
  TLock g(FLock);
  return FHead == FTail;
}

bool TCircularBuffer::IsFull() {
  TLock g(FLock);
  // With one slot kept free, full means the tail sits one byte behind the head, e.g. head 0 and
  // tail capacity - 1.
  return (FTail + 1) % FCapacity == FHead;
}

int TCircularBuffer::Capacity() {
  TLock g(FLock);
  return FCapacity;
}

void TCircularBuffer::SetCapacity(int ACapacity) {
  TLock g(FLock);
  const int64_t capacity =
      std::min(RoundUpToGranule(std::max<int64_t>(ACapacity, int64_t(DataSizeLocked()) + 1)), MaxCapacity);
  if (capacity != FCapacity)
    ReallocLocked(int(capacity));
}

int64_t TCircularBuffer::WriteCount() {
  TLock g(FLock);
  return FWriteCount;
}

int64_t TCircularBuffer::ReadCount() {
  TLock g(FLock);
  return FReadCount;
}

void TCircularBuffer::Reset() {
  TLock g(FLock);
  FHead = FTail = 0;
  FEndOfWriting = false;
  FTerminated = false;
  FSpaceCond.notify_all();
}

void TCircularBuffer::EndWriting() {
  TLock g(FLock);
  FEndOfWriting = true;
  FDataCond.notify_all();
}

void TCircularBuffer::Terminate() {
  TLock g(FLock);
  FTerminated = true;
  FDataCond.notify_all();
  FSpaceCond.notify_all();
  // Each released thread leaves its wait holding the lock and the last one wakes this
  // one, which gets the lock back only after that thread let go of it: from then on none
  // of them touches the ring.
  FLeftCond.wait(g, [this]() REQUIRES(FLock) { return FWaiting == 0; });
}

// Each setter wakes readers and writers to recheck: turning WaitForData off makes a waiting reader
// return 0.
#define TELVANE_LOCKED_PROPERTY(type, name, field)                                                                     \
  type TCircularBuffer::name() {                                                                                       \
    TLock g(FLock);                                                                                                    \
    return field;                                                                                                      \
  }                                                                                                                    \
  void TCircularBuffer::Set##name(type AValue) {                                                                       \
    TLock g(FLock);                                                                                                    \
    field = AValue;                                                                                                    \
    FDataCond.notify_all();                                                                                            \
    FSpaceCond.notify_all();                                                                                           \
  }
TELVANE_LOCKED_PROPERTY(bool, AutoGrow, FAutoGrow)
TELVANE_LOCKED_PROPERTY(int, AutoGrowMax, FAutoGrowMax)
TELVANE_LOCKED_PROPERTY(bool, WaitForData, FWaitForData)
TELVANE_LOCKED_PROPERTY(bool, WaitForSpace, FWaitForSpace)
#undef TELVANE_LOCKED_PROPERTY
