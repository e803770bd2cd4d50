#include "FFLog.h"

#include "AVUtilStubs.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>
#include <utility>

namespace {

constexpr int LogMsgSize = 2048;
constexpr int ReporterInfoSize = 256;
constexpr int ExtraFirstSize = 4096;
constexpr int ExtraStep = 2048;
constexpr int ExtraMaxSize = 10240;
// A ring holds up to QueueSize - 1 items. It starts with room for FirstQueueSize - 1 and
// doubles when it fills, so an idle process does not hold the whole ring.
constexpr uint32_t QueueSize = 1024;
constexpr uint32_t FirstQueueSize = 16;
// The log thread takes out up to BatchSize items at once. Woken by a line after it went
// idle, it gathers more for up to GatherSlice, until WakeCount are queued or someone waits
// for the delivery: a system call per line would slow the producers of a flood.
constexpr size_t BatchSize = 64;
constexpr uint32_t WakeCount = QueueSize / 4;
constexpr auto GatherSlice = std::chrono::milliseconds(10);

const char *const LevelNames[] = {"Quiet", "Panic", "Fatal", "Error", "Warning", "Info", "Verbose", "Debug", "Trace"};

struct TThreadInfo {
  uint32_t ID;
  bool Main;
};

// The calling thread's system id and whether it is the main thread, looked up once.
const TThreadInfo &CurrentThread() {
  thread_local const TThreadInfo info{uint32_t(gettid()), IsMainThread()};
  return info;
}

// -1: the thread follows the worker's Synchronous; 0 / 1: its own setting.
thread_local int8_t GSyncOverride = -1;
thread_local TLogCaptureProc GCapture = nullptr;
thread_local int GThreadLogTask = -1;
thread_local int GThreadLogLevel = ThreadLogLevelUnset;
std::atomic<TLogSinkProc> GReportSink{nullptr};
thread_local bool GOnLogThread = false;
// Handler calls running on this thread (a handler that replaces OnLog must not wait for itself).
thread_local int GHandlerDepth = 0;

std::atomic<TFFLogWorker *> GWorker{nullptr};
// Library callbacks that may be using the worker they found in GWorker; the destructor
// waits for them after clearing GWorker.
std::atomic<int> GCallbacksInFlight{0};
std::atomic<bool> GLoggerExists{false};

TMutex GNoticeLock; // guards GNotice
TLogErrorNotice GNotice;

void ShowErrorNotice(const std::string &AText) {
  TLogErrorNotice notice;
  {
    TLock g(GNoticeLock);
    notice = GNotice;
  }
  if (notice)
    notice("Information", AText);
  else
    fprintf(stderr, "Information: %s\n", AText.c_str());
}

int64_t NowMicroseconds() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

TLogLevel LevelFromLibrary(int ALevel) {
  int ordinal = ALevel / 8 + 1;
  return TLogLevel(ordinal < 0 ? 0 : ordinal > 8 ? 8 : ordinal);
}

void AppendDigits(std::string &ALine, int AValue, int ADigits) {
  char buf[4];
  for (int i = ADigits - 1; i >= 0; i--, AValue /= 10)
    buf[i] = char('0' + AValue % 10);
  ALine.append(buf, size_t(ADigits));
}

// "hh:nn:ss.zzz " in local time; the broken-down time is cached per second and thread.
void AppendClock(std::string &ALine, int64_t AMicroseconds) {
  thread_local time_t cachedSecond = -1;
  thread_local tm cachedTime{};
  time_t second = time_t(AMicroseconds / 1000000);
  if (second != cachedSecond) {
    localtime_r(&second, &cachedTime);
    cachedSecond = second;
  }
  AppendDigits(ALine, cachedTime.tm_hour, 2);
  ALine += ':';
  AppendDigits(ALine, cachedTime.tm_min, 2);
  ALine += ':';
  AppendDigits(ALine, cachedTime.tm_sec, 2);
  ALine += '.';
  AppendDigits(ALine, int(AMicroseconds % 1000000 / 1000), 3);
  ALine += ' ';
}

// "hh:nn:ss.zzz" in local time.
std::string ClockText(int64_t AMicroseconds) {
  std::string text;
  AppendClock(text, AMicroseconds);
  text.pop_back();
  return text;
}

// "[%.8X]* " for the main thread, "[%.8X] " for others.
void AppendThread(std::string &ALine, uint32_t AThreadID, bool AMainThread) {
  static const char digits[] = "0123456789ABCDEF";
  char buf[12] = "[";
  for (int i = 8; i >= 1; i--, AThreadID >>= 4)
    buf[i] = digits[AThreadID & 15];
  buf[9] = ']';
  ALine.append(buf, 10);
  ALine += AMainThread ? "* " : " ";
}

// Appends AText with every line break (CR LF, CR or LF) written as LF.
void AppendNormalised(std::string &ALine, const char *AText, size_t ALength) {
  if (!memchr(AText, '\r', ALength)) {
    ALine.append(AText, ALength);
    return;
  }
  for (size_t i = 0; i < ALength; i++) {
    if (AText[i] != '\r') {
      ALine += AText[i];
      continue;
    }
    ALine += '\n';
    if (i + 1 < ALength && AText[i + 1] == '\n')
      i++;
  }
}

const char *ItemName(void *AContext, const AVClass *AClass) {
  // Without an item_name function the name is the class name, as av_default_item_name gives.
  const char *name = AClass->item_name ? AClass->item_name(AContext) : AClass->class_name;
  return name ? name : "NULL";
}

// Reporter prefix of a library context: the parent context, then the context itself.
void ContextInfo(char *ABuf, void *AContext) {
  ABuf[0] = 0;
  const AVClass *avc = AContext ? *static_cast<const AVClass *const *>(AContext) : nullptr;
  if (!avc)
    return;
  int n = 0;
  if (avc->parent_log_context_offset) {
    void *parent = *reinterpret_cast<void **>(static_cast<uint8_t *>(AContext) + avc->parent_log_context_offset);
    const AVClass *pc = parent ? *static_cast<const AVClass *const *>(parent) : nullptr;
    if (pc)
      n = snprintf(ABuf, ReporterInfoSize, "[%s @ %p] ", ItemName(parent, pc), parent);
  }
  if (n >= ReporterInfoSize)
    return;
  if (avc->class_name && strcmp(avc->class_name, "VarnelObject") == 0)
    snprintf(ABuf + n, ReporterInfoSize - n, "[%s] ", ItemName(AContext, avc));
  else
    snprintf(ABuf + n, ReporterInfoSize - n, "[%s @ %p] ", ItemName(AContext, avc), AContext);
}

// Reporter prefix of a program object.
void ObjectInfo(char *ABuf, const TObject *AObject) {
  ABuf[0] = 0;
  if (!AObject)
    return;
  if (AObject->IsComponent())
    snprintf(ABuf, ReporterInfoSize, "[%s.%s] ", AObject->ClassName().c_str(), AObject->ComponentName().c_str());
  else
    snprintf(ABuf, ReporterInfoSize, "[%s] ", AObject->ClassName().c_str());
}

} // namespace

// One log line in flight. Copies and moves carry only the used part of the buffers.
struct TLogItem {
  int64_t LogTime = 0; // wall clock when the line was started, microseconds since 1970
  TLogType LogType = ltAVLog;
  const void *Reporter = nullptr; // library context (ltAVLog) or TObject (ltLogger)
  uintptr_t ThreadID = 0;         // 0: the item is empty
  bool MainThread = false;
  int32_t TaskIndex = -1; // the producing thread's task when the line was started
  TLogLevel LogLevel = llQuiet;
  int32_t Repeats = 0;
  std::unique_ptr<char[]> ExtraMsg; // the text when it does not fit LogMsg
  int32_t ExtraSize = 0;
  int32_t NoPrefix = 0;
  int32_t TextLen = 0;
  char LogMsg[LogMsgSize];
  char ReporterInfo[ReporterInfoSize];

  TLogItem() {
    LogMsg[0] = 0;
    ReporterInfo[0] = 0;
  }
  TLogItem(const TLogItem &AItem) : TLogItem() { *this = AItem; }
  TLogItem(TLogItem &&AItem) noexcept : TLogItem() { *this = std::move(AItem); }

  TLogItem &operator=(const TLogItem &AItem) {
    if (this == &AItem)
      return *this;
    CopyHeader(AItem);
    if (AItem.ExtraMsg) {
      ExtraMsg = std::make_unique_for_overwrite<char[]>(size_t(AItem.ExtraSize));
      ExtraSize = AItem.ExtraSize;
      memcpy(ExtraMsg.get(), AItem.ExtraMsg.get(), size_t(TextLen) + 1);
    } else {
      ExtraMsg.reset();
      ExtraSize = 0;
      memcpy(LogMsg, AItem.LogMsg, size_t(TextLen) + 1);
    }
    return *this;
  }

  TLogItem &operator=(TLogItem &&AItem) noexcept {
    if (this == &AItem)
      return *this;
    CopyHeader(AItem);
    ExtraMsg = std::move(AItem.ExtraMsg);
    ExtraSize = AItem.ExtraSize;
    AItem.ExtraSize = 0;
    if (!ExtraMsg)
      memcpy(LogMsg, AItem.LogMsg, size_t(TextLen) + 1);
    return *this;
  }

  char *Text() { return ExtraMsg ? ExtraMsg.get() : LogMsg; }
  // What the text may fill, terminator included: a fragment formatted whole may sit in a
  // larger buffer, but a line never grows past the largest one.
  int Capacity() const { return ExtraMsg ? std::min(ExtraSize, ExtraMaxSize) : LogMsgSize; }

  void Clear() {
    LogTime = 0;
    Reporter = nullptr;
    ThreadID = 0;
    MainThread = false;
    TaskIndex = -1;
    Repeats = 0;
    ExtraMsg.reset();
    ExtraSize = 0;
    NoPrefix = 0;
    TextLen = 0;
    LogMsg[0] = 0;
    ReporterInfo[0] = 0;
  }

  // A new item for the calling thread.
  void Start(TLogType AType, const void *AReporter, TLogLevel ALevel) {
    const TThreadInfo &thread = CurrentThread();
    Clear();
    LogTime = NowMicroseconds();
    LogType = AType;
    Reporter = AReporter;
    ThreadID = thread.ID;
    MainThread = thread.Main;
    TaskIndex = GThreadLogTask;
    LogLevel = ALevel;
  }

  // Moves the text into a heap buffer of ASize bytes.
  void Reserve(int ASize) {
    auto buf = std::make_unique_for_overwrite<char[]>(size_t(ASize));
    memcpy(buf.get(), Text(), size_t(TextLen) + 1);
    ExtraMsg = std::move(buf);
    ExtraSize = ASize;
  }

  // Grows the buffer toward ANeed bytes: LogMsg, then 4096 bytes growing by 2048 up to
  // 10240. False when the buffer is already as large as it may get.
  bool Grow(int ANeed) {
    int size = Capacity();
    if (size >= ExtraMaxSize)
      return false;
    size = size < ExtraFirstSize ? ExtraFirstSize : size;
    while (size < ANeed && size < ExtraMaxSize)
      size += ExtraStep;
    Reserve(size);
    return true;
  }

  // Formats a whole library fragment into the empty item, on the heap when it does not
  // fit LogMsg; the fragment is cut only when it joins a line (Truncate, AppendText), so
  // that its line feeds are found first.
  void Format(const char *AFormat, va_list AArgs) {
    va_list args;
    va_copy(args, AArgs);
    int n = vsnprintf(LogMsg, LogMsgSize, AFormat, args);
    va_end(args);
    if (n < 0) {
      LogMsg[0] = 0;
      return;
    }
    if (n >= LogMsgSize) {
      ExtraMsg = std::make_unique_for_overwrite<char[]>(size_t(n) + 1);
      ExtraSize = n + 1;
      va_copy(args, AArgs);
      vsnprintf(ExtraMsg.get(), size_t(n) + 1, AFormat, args);
      va_end(args);
    }
    TextLen = n;
    ReplaceControls();
  }

  // Keeps the first ALength bytes, at most what the largest buffer holds.
  void Truncate(int ALength) {
    TextLen = std::min(ALength, ExtraMaxSize - 1);
    Text()[TextLen] = 0;
  }

  // Appends ALength bytes; what does not fit the largest buffer is cut.
  void AppendText(const char *AText, int ALength) {
    if (TextLen + ALength >= Capacity())
      Grow(TextLen + ALength + 1);
    int n = std::max(0, std::min(ALength, Capacity() - 1 - TextLen));
    memcpy(Text() + TextLen, AText, size_t(n));
    TextLen += n;
    Text()[TextLen] = 0;
  }

  // The whole text of a directly logged line: in LogMsg below 2048 bytes, else on the heap.
  void SetText(const std::string &AText) {
    int len = int(AText.size());
    if (len >= LogMsgSize) {
      ExtraMsg = std::make_unique<char[]>(size_t(len) + 1);
      ExtraSize = len + 1;
    }
    memcpy(Text(), AText.data(), size_t(len));
    Text()[len] = 0;
    TextLen = len;
  }

  bool SameLine(TLogItem &AItem) {
    return ThreadID == AItem.ThreadID && TaskIndex == AItem.TaskIndex && Reporter == AItem.Reporter &&
           TextLen == AItem.TextLen &&
           memcmp(Text(), AItem.Text(), size_t(TextLen)) == 0;
  }

private:
  void CopyHeader(const TLogItem &AItem) {
    LogTime = AItem.LogTime;
    LogType = AItem.LogType;
    Reporter = AItem.Reporter;
    ThreadID = AItem.ThreadID;
    MainThread = AItem.MainThread;
    TaskIndex = AItem.TaskIndex;
    LogLevel = AItem.LogLevel;
    Repeats = AItem.Repeats;
    NoPrefix = AItem.NoPrefix;
    TextLen = AItem.TextLen;
    memcpy(ReporterInfo, AItem.ReporterInfo, strlen(AItem.ReporterInfo) + 1);
  }

  // Control characters other than backspace, tab, line feed, vertical tab, form feed and
  // carriage return become "?".
  void ReplaceControls() {
    for (char *p = Text(), *end = Text() + TextLen; p < end; p++) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c < 8 || (c >= 14 && c < 32))
        *p = '?';
    }
  }
};

// Lines a full ring dropped since the consumer last looked: how many, and the times
// (LogTime) of the first and the last of them.
struct TDropReport {
  int64_t Count = 0;
  int64_t First = 0;
  int64_t Last = 0;
};

// A bounded ring of log items: at most QueueSize - 1 items, a full ring drops its oldest
// and counts it. FLock guards every field; FCount mirrors the number of items for a check
// without the lock. The output queue also tracks the items in delivery, so that waiters
// can tell when everything pushed has been delivered, and whether its consumer has ended.
class TLogQueue {
public:
  TLogQueue() : FList(std::make_unique<TLogItem[]>(FirstQueueSize)), FSize(FirstQueueSize) {}

  void Push(TLogItem &&AItem) {
    bool wake;
    {
      TLock g(FLock);
      if (Next(FTailer) == FHeader && FSize < QueueSize)
        Grow();
      FList[FTailer] = std::move(AItem);
      FTailer = Next(FTailer);
      if (FTailer == FHeader) {
        TLogItem &oldest = FList[FHeader];
        if (FDropped.Count++ == 0)
          FDropped.First = oldest.LogTime;
        FDropped.Last = oldest.LogTime;
        oldest.Clear();
        FHeader = Next(FHeader);
      }
      const uint32_t count = CountLocked();
      FCount.store(count, std::memory_order_relaxed);
      // The first line wakes an idle consumer, which then gathers lines until WakeCount.
      wake = FWaiting && (count == 1 || count == WakeCount);
    }
    if (wake)
      FEvent.notify_one();
  }

  // Takes out the first item of AThreadID, closing the gap. Only the thread AThreadID
  // itself calls this, so an empty ring seen without the lock cannot hold its item.
  bool TakeThreadItem(uintptr_t AThreadID, TLogItem &AItem) {
    if (FCount.load(std::memory_order_relaxed) == 0)
      return false;
    TLock g(FLock);
    for (uint32_t i = FHeader; i != FTailer; i = Next(i)) {
      if (FList[i].ThreadID != AThreadID)
        continue;
      AItem = std::move(FList[i]);
      for (uint32_t j = i, next = Next(j); next != FTailer; j = next, next = Next(next))
        FList[j] = std::move(FList[next]);
      FTailer = (FTailer + FSize - 1) % FSize;
      FList[FTailer].Clear();
      FCount.store(CountLocked(), std::memory_order_relaxed);
      return true;
    }
    return false;
  }

  // Ends the delivery of the previous batch, waits for items and takes out up to AMax
  // of the oldest; they are in delivery until the next call. 0 once the queue is stopped.
  // ADropped receives (and the queue forgets) the lines dropped before these items.
  size_t WaitPop(TLogItem *AItems, size_t AMax, TDropReport &ADropped) {
    TLock g(FLock);
    FDelivering = false;
    if (FHeader == FTailer && !FStopped) {
      FIdle.notify_all();
      FWaiting = true;
      FEvent.wait(g, [this]() REQUIRES(FLock) { return FStopped || FHeader != FTailer; });
      const auto until = std::chrono::steady_clock::now() + GatherSlice;
      FEvent.wait_until(g, until,
                        [this]() REQUIRES(FLock) { return FStopped || FFlushes > 0 || CountLocked() >= WakeCount; });
      FWaiting = false;
    }
    if (FStopped)
      return 0;
    size_t n = 0;
    for (; n < AMax && FHeader != FTailer; n++) {
      AItems[n] = std::move(FList[FHeader]);
      FList[FHeader].Clear();
      FHeader = Next(FHeader);
    }
    FCount.store(CountLocked(), std::memory_order_relaxed);
    FDelivering = true;
    ADropped = std::exchange(FDropped, TDropReport());
    return n;
  }

  // Waits until everything pushed has been delivered (on the main thread serving its
  // calls meanwhile); false when ADeadline came first.
  bool WaitIdle(std::chrono::steady_clock::time_point ADeadline) {
    {
      TLock g(FLock);
      FFlushes++;
    }
    FEvent.notify_one();
    const bool idle =
        WaitServingMainThreadUntil(FLock, FIdle, ADeadline, [this]() REQUIRES(FLock) { return IdleLocked(); });
    TLock g(FLock);
    FFlushes--;
    return idle;
  }

  // The consumer has taken its last item; it calls this as it ends.
  void ConsumerDone() {
    {
      TLock g(FLock);
      FConsumerDone = true;
    }
    FIdle.notify_all();
  }

  // Waits until the consumer ended (on the main thread serving its calls meanwhile: a
  // delivery may be waiting for the main thread).
  void WaitConsumerDone() {
    WaitServingMainThread(FLock, FIdle, [this]() REQUIRES(FLock) { return FConsumerDone; });
  }

  void Stop() {
    {
      TLock g(FLock);
      FStopped = true;
    }
    FEvent.notify_all();
    FIdle.notify_all();
  }

private:
  bool IdleLocked() const REQUIRES(FLock) { return FStopped || (FHeader == FTailer && !FDelivering); }
  uint32_t Next(uint32_t AIndex) const REQUIRES(FLock) { return (AIndex + 1) % FSize; }
  uint32_t CountLocked() const REQUIRES(FLock) { return (FTailer + FSize - FHeader) % FSize; }

  // Doubles the ring, the items keeping their order from the start of the new one.
  void Grow() REQUIRES(FLock) {
    const uint32_t size = std::min(FSize * 2, QueueSize);
    auto list = std::make_unique<TLogItem[]>(size);
    uint32_t n = 0;
    for (uint32_t i = FHeader; i != FTailer; i = Next(i))
      list[n++] = std::move(FList[i]);
    FList = std::move(list);
    FSize = size;
    FHeader = 0;
    FTailer = n;
  }

  TMutex FLock;
  TCondition FEvent;              // a line came while the consumer waits, a flush, or the queue stopped
  TMainThreadCondition FIdle;     // the consumer found the ring empty or ended, or the queue stopped
  std::unique_ptr<TLogItem[]> FList GUARDED_BY(FLock);
  uint32_t FSize GUARDED_BY(FLock);
  uint32_t FHeader GUARDED_BY(FLock) = 0;
  uint32_t FTailer GUARDED_BY(FLock) = 0;
  std::atomic<uint32_t> FCount{0};
  TDropReport FDropped GUARDED_BY(FLock);
  bool FWaiting GUARDED_BY(FLock) = false;
  int FFlushes GUARDED_BY(FLock) = 0; // threads waiting for the delivery: the consumer gathers no more
  bool FDelivering GUARDED_BY(FLock) = false;
  bool FStopped GUARDED_BY(FLock) = false;
  bool FConsumerDone GUARDED_BY(FLock) = false;
};

void SetLogErrorNotice(TLogErrorNotice ANotice) {
  TLock g(GNoticeLock);
  GNotice = std::move(ANotice);
}

void SetThreadLogCapture(TLogCaptureProc ACapture) { GCapture = ACapture; }

void SetLogReportSink(TLogSinkProc ASink) { GReportSink.store(ASink, std::memory_order_release); }

TLogSyncOverride::TLogSyncOverride(bool ASynchronous) : FSaved(GSyncOverride) { GSyncOverride = ASynchronous ? 1 : 0; }

TLogSyncOverride::~TLogSyncOverride() { GSyncOverride = FSaved; }

// The open log file; closed when the last writer holding it lets go.
struct TLogFile {
  explicit TLogFile(int AFd) : Fd(AFd) {}
  ~TLogFile() { close(Fd); }
  TLogFile(const TLogFile &) = delete;
  TLogFile &operator=(const TLogFile &) = delete;
  const int Fd;
};

// ---- TFFLogWorker -----------------------------------------------------------------------

TFFLogWorker::TFFLogWorker()
    : FPending(std::make_unique<TLogQueue>()), FHeld(std::make_unique<TLogItem>()),
      FOutput(std::make_unique<TLogQueue>()) {
  TFFLogWorker *none = nullptr;
  if (!GWorker.compare_exchange_strong(none, this))
    throw std::runtime_error("Allow creating only one instance of TFFLogWorker.");
}

TFFLogWorker::~TFFLogWorker() {
  // First no new library callback may find this worker, then the running ones finish.
  GWorker.store(nullptr);
  while (GCallbacksInFlight.load() > 0) {
    if (CurrentThread().Main) // a synchronous line may be waiting for the main thread
      WaitAndProcessMainThreadCalls(1);
    else
      std::this_thread::yield();
  }
  ReplaceHandler(nullptr);
  std::shared_ptr<TLogFile> file;
  {
    TLock g(FFileLock);
    file = std::move(FFile);
  }
  file.reset();
  FOutput->Stop();
  if (FLogThread.joinable()) {
    FOutput->WaitConsumerDone();
    FLogThread.join();
  }
}

void TFFLogWorker::InstallAVLogCallback() {
  PACK_ASSERT(ff::av_log_set_callback && ff::av_log_set_flags && ff::av_log_set_level);
  ff::av_log_set_callback(&AVLogCallback);
  ff::av_log_set_flags(FLogFlags);
  ff::av_log_set_level(FLevel);
}

// ---- Settings -------------------------------------------------------------------------

void TFFLogWorker::UpdateSkip() {
  FSkip = !(FActive && (FOnLog || (FLogToFile && !FLogFile.empty())));
}

// Closes the log file (under FSettingsLock); the next line opens LogFile afresh. A
// writer still busy with the old file finishes its line there, and closes it.
void TFFLogWorker::ResetLogFile() {
  std::shared_ptr<TLogFile> old;
  {
    TLock g(FFileLock);
    old = std::move(FFile);
    FFilePath = FLogFile;
    FFileGeneration++;
  }
}

void TFFLogWorker::SetActive(bool AValue) {
  TLock g(FSettingsLock);
  FActive = AValue;
  UpdateSkip();
}

std::string TFFLogWorker::LogFile() const {
  TLock g(FSettingsLock);
  return FLogFile;
}

void TFFLogWorker::SetLogFile(const std::string &AValue) {
  TLock g(FSettingsLock);
  if (FLogFile == AValue)
    return;
  FLogFile = AValue;
  ResetLogFile();
  UpdateSkip();
}

void TFFLogWorker::SetLogToFile(bool AValue) {
  TLock g(FSettingsLock);
  if (FLogToFile == AValue)
    return;
  FLogToFile = AValue;
  ResetLogFile();
  UpdateSkip();
}

void TFFLogWorker::SetLogFlags(int AValue) {
  TLock g(FSettingsLock);
  FLogFlags = AValue;
  if (ff::av_log_set_flags)
    ff::av_log_set_flags(AValue);
}

TLogLevel TFFLogWorker::LogLevel() const { return LevelFromLibrary(FLevel); }

void TFFLogWorker::SetLogLevel(TLogLevel AValue) {
  TLock g(FSettingsLock);
  FLevel = 8 * int(AValue) - 8;
  if (ff::av_log_set_level)
    ff::av_log_set_level(FLevel);
}

bool TFFLogWorker::LogWithLevel() const { return FLogFlags & AV_LOG_PRINT_LEVEL; }

void TFFLogWorker::SetLogWithLevel(bool AValue) {
  SetLogFlags(AValue ? FLogFlags | AV_LOG_PRINT_LEVEL : FLogFlags & ~AV_LOG_PRINT_LEVEL);
}

TLogEvent TFFLogWorker::OnLog() const {
  TLock g(FSettingsLock);
  return FOnLog ? FOnLog->Event : TLogEvent();
}

void TFFLogWorker::SetOnLog(TLogEvent AValue) {
  SetOnLogHandler(AValue ? std::make_shared<TLogHandler>(std::move(AValue)) : nullptr);
}

void TFFLogWorker::SetOnLogHandler(THandler AHandler) { ReplaceHandler(std::move(AHandler)); }

void TFFLogWorker::ReleaseOnLogHandler(const THandler &AHandler) {
  {
    TLock g(FSettingsLock);
    if (!AHandler || FOnLog != AHandler)
      return;
  }
  ReplaceHandler(nullptr);
}

void TFFLogWorker::ReplaceHandler(THandler AHandler) {
  THandler old; // released after the lock: the handler's captures are application objects
  {
    TLock g(FSettingsLock);
    old = std::move(FOnLog);
    FOnLog = std::move(AHandler);
    UpdateSkip();
    if (!old || old == FOnLog)
      return;
    old->Replaced = true;
  }
  // Wait until no other thread runs the old handler. A delivery waiting for the main
  // thread finds it replaced and skips it once this thread serves the call.
  const int depth = GHandlerDepth;
  WaitServingMainThread(FSettingsLock, FHandlerCallEnded, [&] { return old->Calls <= depth; });
}

void TFFLogWorker::ClearLogFile() {
  std::shared_ptr<TLogFile> file;
  std::string path;
  {
    TLock g(FSettingsLock);
    TLock f(FFileLock);
    file = FFile;
    path = file ? FFilePath : FLogFile;
  }
  // The disk is touched with no lock held. Lines are appended, so a truncated file
  // takes the next line at its start.
  std::string error;
  if (file) {
    if (ftruncate(file->Fd, 0) != 0)
      error = "Cannot clear file \"" + path + "\". " + SystemErrorText(errno);
  } else if (!path.empty() && unlink(path.c_str()) != 0 && errno != ENOENT)
    error = "Cannot delete file \"" + path + "\". " + SystemErrorText(errno);
  if (!error.empty())
    ShowErrorNotice(error);
}

// ---- Producing lines ------------------------------------------------------------------

void TFFLogWorker::AVLogCallback(void *APtr, int ALevel, const char *AFormat, va_list AArgs) {
  // Bits above the low byte carry a colour tint, not a level.
  if (ALevel > 0)
    ALevel &= 0xFF;
  if (TLogSinkProc sink = GReportSink.load(std::memory_order_acquire)) {
    va_list args;
    va_copy(args, AArgs);
    sink(APtr, ALevel, AFormat, args);
    va_end(args);
  }
  if (GCapture) {
    va_list args;
    va_copy(args, AArgs);
    bool taken = GCapture(APtr, ALevel, AFormat, args);
    va_end(args);
    if (taken)
      return;
  }
  // Counted before GWorker is read, so the destructor, which clears GWorker first,
  // sees every callback that may still use the worker.
  GCallbacksInFlight.fetch_add(1);
  struct TInFlight {
    ~TInFlight() { GCallbacksInFlight.fetch_sub(1); }
  } inFlight;
  TFFLogWorker *worker = GWorker.load();
  if (!worker || ALevel > worker->EffectiveLevel() || worker->FSkip.load(std::memory_order_relaxed))
    return;
  worker->LibraryLine(APtr, ALevel, AFormat, AArgs);
}

void TFFLogWorker::LibraryLine(void *APtr, int ALevel, const char *AFormat, va_list AArgs) {
  // The fragment is formatted without a lock; only this thread puts and takes its own
  // unfinished line in the pending queue.
  TLogItem piece;
  piece.Start(ltAVLog, APtr, LevelFromLibrary(ALevel));
  ContextInfo(piece.ReporterInfo, APtr);
  piece.Format(AFormat, AArgs);
  // An empty call (a task ends with one) adds nothing: it must not start a line whose
  // level and origin the thread's next line would inherit.
  if (piece.TextLen == 0)
    return;
  char *text = piece.Text();
  char *lf = static_cast<char *>(memrchr(text, '\n', size_t(piece.TextLen)));
  int head = lf ? int(lf - text) : piece.TextLen; // the part that belongs to the current line
  // Text after the last line feed starts this thread's next line.
  TLogItem rest;
  if (lf && head + 1 < piece.TextLen) {
    rest.Start(ltAVLog, APtr, LevelFromLibrary(ALevel));
    ContextInfo(rest.ReporterInfo, APtr);
    rest.AppendText(lf + 1, piece.TextLen - head - 1);
  }
  TLogItem line;
  if (FPending->TakeThreadItem(piece.ThreadID, line))
    line.AppendText(text, head);
  else {
    piece.Truncate(head);
    line = std::move(piece);
  }
  if (!lf) {
    FPending->Push(std::move(line));
    return;
  }
  if (rest.ThreadID)
    FPending->Push(std::move(rest));

  const bool sync = GSyncOverride >= 0 ? GSyncOverride > 0 : FSynchronous.load();
  TLogItem repeated;
  {
    TLock g(FCallbackLock);
    const bool fold = FLogFlags & AV_LOG_SKIP_REPEATED;
    if (fold && FHeld->SameLine(line)) {
      FHeld->Repeats++;
      FHeld->LogTime = NowMicroseconds();
      return;
    }
    if (FHeld->Repeats > 0) {
      if (sync)
        repeated = std::move(*FHeld);
      else
        PushAsync(std::move(*FHeld));
    }
    FHeld->Clear();
    if (fold)
      *FHeld = line;
    if (!sync) {
      PushAsync(std::move(line));
      return;
    }
  }
  if (repeated.ThreadID)
    DeliverReporting(repeated);
  DeliverReporting(line);
}

void TFFLogWorker::FlushRepeats() {
  const bool sync = GSyncOverride >= 0 ? GSyncOverride > 0 : FSynchronous.load();
  TLogItem repeated;
  {
    TLock g(FCallbackLock);
    if (FHeld->Repeats > 0 && !FSkip) {
      FHeld->Repeats--;
      if (sync)
        repeated = std::move(*FHeld);
      else
        PushAsync(std::move(*FHeld));
    }
    FHeld->Clear();
  }
  if (repeated.ThreadID)
    DeliverReporting(repeated);
}

void TFFLogWorker::Log(const std::string &ALogMsg) {
  if (FSkip)
    return;
  TLogItem item;
  item.Start(ltLogger, nullptr, llQuiet);
  item.NoPrefix = 1;
  item.SetText(ALogMsg);
  PushForOutput(std::move(item));
}

void TFFLogWorker::Log(TObject *Sender, TLogLevel ALogLevel, const std::string &ALogMsg) {
  if (!Accepts(ALogLevel))
    return;
  TLogItem item;
  item.Start(ltLogger, Sender, ALogLevel);
  ObjectInfo(item.ReporterInfo, Sender);
  item.SetText(ALogMsg);
  PushForOutput(std::move(item));
}

void TFFLogWorker::PushForOutput(TLogItem &&AItem) {
  if (GSyncOverride >= 0 ? GSyncOverride > 0 : FSynchronous.load())
    DeliverReporting(AItem);
  else
    PushAsync(std::move(AItem));
}

void TFFLogWorker::PushAsync(TLogItem &&AItem) {
  std::call_once(FThreadStarted, [this] { FLogThread = std::thread(&TFFLogWorker::LogThreadRun, this); });
  FOutput->Push(std::move(AItem));
}

// ---- Delivering lines -----------------------------------------------------------------

void TFFLogWorker::LogThreadRun() {
  GOnLogThread = true;
  SetThreadName("log");
  auto batch = std::make_unique<TLogItem[]>(BatchSize);
  TDropReport dropped;
  while (size_t n = FOutput->WaitPop(batch.get(), BatchSize, dropped)) {
    if (dropped.Count > 0)
      DeliverDropNotice(dropped);
    for (size_t i = 0; i < n; i++)
      DeliverReporting(batch[i]);
  }
  FOutput->ConsumerDone();
}

// The dropped lines were older than any line still queued, so their notice comes first.
// It is a warning of the worker itself and passes whatever the level limit.
void TFFLogWorker::DeliverDropNotice(const TDropReport &ADropped) {
  TLogItem notice;
  notice.Start(ltLogger, this, llWarning);
  ObjectInfo(notice.ReporterInfo, this);
  notice.SetText(FormatText("%" PRId64 " log lines dropped between %s and %s: the log thread fell behind",
                            ADropped.Count, ClockText(ADropped.First).c_str(), ClockText(ADropped.Last).c_str()));
  DeliverReporting(notice);
}

bool TFFLogWorker::WaitForDelivery(int ATimeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  if (GOnLogThread) // a handler cannot wait for its own delivery
    return false;
  return FOutput->WaitIdle(deadline);
}

void TFFLogWorker::DeliverReporting(TLogItem &AItem) {
  try {
    Deliver(AItem);
  } catch (const std::exception &e) {
    ShowErrorNotice(e.what());
  } catch (...) {
    ShowErrorNotice("Unknown exception in the log handler");
  }
}

void TFFLogWorker::Deliver(TLogItem &AItem) {
  std::string line;
  line.reserve(size_t(AItem.TextLen) + 96);
  if (!AItem.NoPrefix) {
    if (FLogWithTime)
      AppendClock(line, AItem.LogTime);
    if (FLogWithThreadID)
      AppendThread(line, uint32_t(AItem.ThreadID), AItem.MainThread);
    line += AItem.ReporterInfo;
    if (FLogWithTaskIndex && AItem.TaskIndex >= 0) {
      char buf[24];
      line.append(buf, size_t(snprintf(buf, sizeof(buf), "[#%d] ", int(AItem.TaskIndex))));
    }
    if (FLogFlags & AV_LOG_PRINT_LEVEL) {
      line += '[';
      line += LevelNames[AItem.LogLevel];
      line += "] ";
    }
  }
  AppendNormalised(line, AItem.Text(), size_t(AItem.TextLen));
  AItem.ExtraMsg.reset();
  AItem.ExtraSize = 0;
  if (AItem.Repeats > 1) {
    char buf[48];
    line.append(buf, size_t(snprintf(buf, sizeof(buf), " (repeated %d times)", AItem.Repeats)));
  }

  WriteToFile(line);

  THandler handler;
  {
    TLock g(FSettingsLock);
    handler = FOnLog;
    if (handler)
      handler->Calls++;
  }
  if (!handler)
    return;
  struct TCallCount {
    TFFLogWorker &Worker;
    TLogHandler &Handler;
    ~TCallCount() {
      Handler.Calls--;
      if (!Handler.Replaced)
        return;
      { TLock g(Worker.FSettingsLock); }
      Worker.FHandlerCallEnded.notify_all();
    }
  } count{*this, *handler};
  TObject *sender = AItem.LogType == ltLogger ? static_cast<TObject *>(const_cast<void *>(AItem.Reporter)) : this;
  uint32_t threadID = uint32_t(AItem.ThreadID);
  int32_t taskIndex = AItem.TaskIndex;
  TLogLevel level = AItem.LogLevel;
  auto call = [&] {
    GHandlerDepth++;
    struct TDepth {
      ~TDepth() { GHandlerDepth--; }
    } depth;
    handler->Event(sender, threadID, taskIndex, level, line);
  };
  if (!FTriggerEventInMainThread || CurrentThread().Main) {
    call();
    return;
  }
  CallInMainThread([&] {
    bool current;
    {
      TLock g(FSettingsLock);
      current = FOnLog == handler;
    }
    if (current)
      call();
  });
}

// Appends one line. The file lock is held only to take a reference to the open file
// (or to publish a newly opened one); opening and writing happen without any lock, so a
// slow disk holds up only the thread that writes. The line goes out in one write call
// on a file opened for appending, so concurrent writers never mix their lines.
void TFFLogWorker::WriteToFile(const std::string &ALine) {
  if (!FLogToFile)
    return;
  std::shared_ptr<TLogFile> file;
  std::string path;
  uint64_t generation;
  {
    TLock g(FFileLock);
    if (!FLogToFile || FFilePath.empty())
      return;
    file = FFile;
    path = FFilePath;
    generation = FFileGeneration;
  }
  std::string error;
  if (!file) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
      error = "Cannot open file \"" + path + "\". " + SystemErrorText(errno);
    else {
      file = std::make_shared<TLogFile>(fd);
      TLock g(FFileLock);
      if (generation == FFileGeneration) {
        if (FFile)
          file = FFile; // another writer opened it meanwhile: ours is closed again
        else
          FFile = file;
      }
    }
  }
  if (file) {
    std::string out;
    out.reserve(ALine.size() + 1);
    out += ALine;
    out += '\n';
    for (size_t done = 0; done < out.size();) {
      ssize_t n = write(file->Fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        error = "Cannot write file \"" + path + "\". " + SystemErrorText(n < 0 ? errno : EIO);
        break;
      }
      done += size_t(n);
    }
  }
  if (error.empty())
    return;
  // A failure on a file the settings have replaced meanwhile changes nothing.
  {
    TLock g(FFileLock);
    if (generation != FFileGeneration)
      return;
    if (FFile == file)
      FFile.reset();
  }
  if (!FLogToFile.exchange(false)) // another writer has reported it
    return;
  {
    TLock g(FSettingsLock);
    UpdateSkip();
  }
  ShowErrorNotice(error);
}

TFFLogWorker &FFLogWorker() {
  static TFFLogWorker worker;
  return worker;
}

// ---- TROVuvevu --------------------------------------------------------------------------

TROVuvevu::TROVuvevu() {
  if (GLoggerExists.exchange(true))
    throw std::runtime_error("Allow creating only one instance of TROVuvevu.");
}

TROVuvevu::~TROVuvevu() {
  FFLogWorker().ReleaseOnLogHandler(FOnLog);
  GLoggerExists = false;
}

void TROVuvevu::SetOnLog(TLogEvent AValue) {
  FOnLog = AValue ? std::make_shared<TFFLogWorker::TLogHandler>(std::move(AValue)) : nullptr;
  FFLogWorker().SetOnLogHandler(FOnLog);
}

void SetThreadLogTask(int ATaskIndex) { GThreadLogTask = ATaskIndex; }

void SetThreadLogLevel(int ALibraryLevel) { GThreadLogLevel = ALibraryLevel; }

int ThreadLogLevel() { return GThreadLogLevel; }

TThreadLogScope::TThreadLogScope(int ATaskIndex, int ALibraryLevel)
    : FSavedIndex(ThreadLogTask()), FSavedLevel(ThreadLogLevel()) {
  SetThreadLogTask(ATaskIndex);
  SetThreadLogLevel(ALibraryLevel);
}

TThreadLogScope::~TThreadLogScope() {
  SetThreadLogTask(FSavedIndex);
  SetThreadLogLevel(FSavedLevel);
}

int TFFLogWorker::EffectiveLevel() const {
  return GThreadLogLevel != ThreadLogLevelUnset ? GThreadLogLevel : FLevel.load(std::memory_order_relaxed);
}

int ThreadLogTask() { return GThreadLogTask; }
